#!/usr/bin/env bash
# Two installations from one build, one for "you" and one for "everyone":
# each keeps its own list of files, and scripts/uninstall removes one
# whole, with the folders it leaves empty, and leaves the other alone. A
# staged install (DESTDIR) lists the files where they will lie.
#
#   uninstall_test.sh <source folder> <build folder>
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/expect.sh"

mine=$work/home/.local everyone=$work/usr/local
mkdir -p "$mine" "$everyone/share/applications"
touch "$everyone/share/applications/someone-else.desktop"
cmake --install "$build_dir" --prefix "$mine" >/dev/null
cmake --install "$build_dir" --prefix "$everyone" >/dev/null

expect "the first installation keeps its own list" grep -qx "$mine/bin/quorl" "$mine/share/quorl/installed-files"
expect "and so does the second" grep -qx "$everyone/bin/quorl" "$everyone/share/quorl/installed-files"
expect "the manual page is installed" [ -f "$mine/share/man/man1/quorl.1" ]
expect "the list names itself" grep -qx "$mine/share/quorl/installed-files" "$mine/share/quorl/installed-files"

"$source_dir/scripts/uninstall" --prefix "$mine" >"$work/out"
expect "the uninstall says what it removed" grep -q "removed [0-9]* files from $mine" "$work/out"
expect "nothing is left of the first installation, no empty folder either" \
  [ -z "$(find "$mine" -mindepth 1 -print -quit)" ]
expect "the second installation is whole" [ -x "$everyone/bin/quorl" ]
"$source_dir/scripts/uninstall" --prefix "$everyone" >/dev/null
expect "a folder that holds another program's file stays, with that file" \
  [ -f "$everyone/share/applications/someone-else.desktop" ]
expect "only that is left of the second" \
  [ "$(find "$everyone" -mindepth 1 | sort | tr '\n' ' ')" = \
    "$everyone/share $everyone/share/applications $everyone/share/applications/someone-else.desktop " ]
set +e
"$source_dir/scripts/uninstall" --prefix "$mine" >/dev/null 2>"$work/err"
status=$?
set -e
expect "a prefix without an installation is refused" [ "$status" = 1 ]
expect "and the refusal says why" grep -q "holds no Quorl installation" "$work/err"

DESTDIR=$work/stage cmake --install "$build_dir" --prefix /opt/quorl >/dev/null
expect "a staged install lists the files where they will lie" \
  grep -qx "/opt/quorl/bin/quorl" "$work/stage/opt/quorl/share/quorl/installed-files"
finish uninstall
