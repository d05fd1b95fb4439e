#!/usr/bin/env bash
# Every symbol the gateway module asks for is defined by the program (in
# what it exports) or by a shared library the module links: otherwise the
# program would build and then fail to open the module at its first session.
#
#   check_module_symbols.sh <program> <module>
set -euo pipefail
program=$1
module=$2
wanted=$(nm -D --undefined-only "$module" | awk '$1 == "U" { sub(/@.*/, "", $2); print $2 }' | sort -u)
libraries=$(ldd "$module" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
defined=$({
  nm -D --defined-only "$program"
  for library in $libraries; do nm -D --defined-only "$library"; done
} | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }' | sort -u)
missing=$(comm -23 <(printf '%s\n' "$wanted") <(printf '%s\n' "$defined"))
if [ -n "$missing" ]; then
  echo "The gateway module asks for symbols that neither the program nor its libraries define:" >&2
  c++filt <<<"$missing" | sed 's/^/  /' >&2
  exit 1
fi
