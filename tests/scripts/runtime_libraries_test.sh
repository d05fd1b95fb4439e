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
missing=0 checked=0
while read -r library; do
  path=$(awk -v l="$library" '$1 == l && $3 ~ /^\// { print $3 }' <<<"$resolved")
  [ -n "$path" ] || path=$(awk -v l="$library" 'index($1, l) { print $1 }' <<<"$resolved")
  package=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n1 | cut -d: -f1 || true)
  [ -n "$package" ] || package=$(dpkg -S "$path" 2>/dev/null | head -n1 | cut -d: -f1 || true)
  checked=$((checked + 1))
  if [ -z "$package" ]; then
    echo "FAILED: no package holds $library ($path)" >&2
    missing=$((missing + 1))
  elif ! grep -qx "$package" <<<"$listed"; then
    echo "FAILED: $library comes from $package, which runtime.txt does not list" >&2
    missing=$((missing + 1))
  fi
done < <(objdump -p "$program" | awk '/^ *NEEDED/ { print $2 }')
[ "$checked" -gt 0 ] || { echo "FAILED: $program links no library?" >&2; exit 1; }
echo "runtime libraries: $((checked - missing)) passed, $missing failed"
[ "$missing" = 0 ]
