#!/usr/bin/env bash
# Every shared library the built program links, and every one it opens
# itself when it first needs it (named in the program by its soname),
# comes from a package that scripts/packages/runtime.txt names, so that
# scripts/run (and a packager reading the list) installs what the program
# needs. The gateway client library, which the program opens when it first
# needs gRPC, links its own.
#
#   runtime_libraries_test.sh <source folder> <program> [<module>]
set -euo pipefail
source_dir=$1
program=$2
module=${3:-}
listed=$(sed -e 's/#.*//' "$source_dir/scripts/packages/runtime.txt" | awk 'NF { print $1 }')
resolved=$(ldd "$program")
cache=$(ldconfig -p)
libraries=() paths=()
add() {
  local library=$1 path
  path=$(awk -v l="$library" '$1 == l && $3 ~ /^\// { print $3; exit }' <<<"$resolved")
  [ -n "$path" ] || path=$(awk -v l="$library" 'index($1, l) { print $1; exit }' <<<"$resolved")
  [ -n "$path" ] || path=$(awk -v l="$library" '$1 == l && $NF ~ /^\// { print $NF; exit }' <<<"$cache")
  libraries+=("$library") paths+=("$path")
}
linked=$(objdump -p "$program" | awk '/^ *NEEDED/ { print $2 }')
while read -r library; do add "$library"; done <<<"$linked"
if [ -n "$module" ]; then
  resolved+=$'\n'$(ldd "$module")
  while read -r library; do
    ! grep -qx "$library" <<<"$linked" && add "$library"
  done < <(objdump -p "$module" | awk '/^ *NEEDED/ { print $2 }')
  linked+=$'\n'$(objdump -p "$module" | awk '/^ *NEEDED/ { print $2 }')
fi
# The sonames the program's text names and its loader did not already load.
while read -r library; do
  [ -n "$library" ] && ! grep -qx "$library" <<<"$linked" && add "$library"
done < <(strings -a "$program" | grep -oE 'lib[A-Za-z0-9_+-]+\.so(\.[0-9]+)+' | sort -u)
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
