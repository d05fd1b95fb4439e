#!/usr/bin/env bash
# The built program carries the usual hardening, read off its ELF file the
# way Debian's hardening-check does: a position-independent executable,
# relocations made read-only and bound at start, the stack protector and
# glibc's fortified calls. (Control-flow protection is compiled in too, but
# Debian 12's own start files carry no IBT/SHSTK note, so no program linked
# there is marked, dpkg included.)
#
#   hardening_test.sh <program> [<library>...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/expect.sh"

check() {
  local file=$1 name
  name=$(basename "$file")
  local header dynamic symbols
  header=$(readelf -W -h -l "$file")
  dynamic=$(readelf -W -d "$file")
  symbols=$(readelf -W --dyn-syms "$file")
  expect "$name is position-independent" grep -q "Type:.*DYN" <<<"$header"
  expect "$name has a read-only relocation segment" grep -q "GNU_RELRO" <<<"$header"
  expect "$name is bound at start" grep -Eq "BIND_NOW|FLAGS_1.*NOW" <<<"$dynamic"
  expect "$name uses the stack protector" grep -q "__stack_chk_fail" <<<"$symbols"
  expect "$name calls glibc's fortified functions" grep -Eq "__[a-z_]+_chk(@|$| )" <<<"$symbols"
}

for file in "$@"; do check "$file"; done
finish hardening
