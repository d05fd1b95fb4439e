#!/usr/bin/env bash
# Every shared library the built program links comes from a package that
# scripts/packages/runtime.txt names, so that scripts/run (and a packager
# reading the list) installs what the program needs to start.
#
#   runtime_libraries_test.sh <source folder> <program>
set -euo pipefail
source_dir=$1
program=$2
listed=$(sed -e 's/#.*//' "$source_dir/scripts/packages/runtime.txt" | awk 'NF { print $1 }')
resolved=$(ldd "$program")
libraries=() paths=()
while read -r library; do
  path=$(awk -v l="$library" '$1 == l && $3 ~ /^\// { print $3 }' <<<"$resolved")
  [ -n "$path" ] || path=$(awk -v l="$library" 'index($1, l) { print $1 }' <<<"$resolved")
  libraries+=("$library") paths+=("$path")
done < <(objdump -p "$program" | awk '/^ *NEEDED/ { print $2 }')
# Every file's package in one look at dpkg's database (each look reads all
# of it): the library's real file, else the path the loader found.
looked=()
for path in "${paths[@]}"; do
  [ -n "$path" ] && looked+=("$(readlink -f "$path")" "$path")
done
owners=$( ((${#looked[@]})) && dpkg -S "${looked[@]}" 2>/dev/null || true)
owner() {
  [ -n "$1" ] || return 0
  awk -v p="$1" '{ i = index($0, ": "); if (substr($0, i + 2) == p) { print substr($0, 1, i - 1); exit } }' \
    <<<"$owners" | cut -d: -f1
}
missing=0 checked=0
for i in "${!libraries[@]}"; do
  library=${libraries[$i]} path=${paths[$i]}
  package=$(owner "$(readlink -f "$path")")
  [ -n "$package" ] || package=$(owner "$path")
  checked=$((checked + 1))
  if [ -z "$package" ]; then
    echo "FAILED: no package holds $library ($path)" >&2
    missing=$((missing + 1))
  elif ! grep -qx "$package" <<<"$listed"; then
    echo "FAILED: $library comes from $package, which runtime.txt does not list" >&2
    missing=$((missing + 1))
  fi
done
[ "$checked" -gt 0 ] || { echo "FAILED: $program links no library?" >&2; exit 1; }
echo "runtime libraries: $((checked - missing)) passed, $missing failed"
[ "$missing" = 0 ]
