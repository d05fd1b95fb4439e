#!/usr/bin/env bash
# The pages' pinned npm files at configure time (cmake/vendored_files.cmake):
# staged with their licences beside them; a missing one stops the configure
# step unless the plain-text pages are asked for; a package without a
# licence file stops it too.
#
#   vendored_test.sh <source folder>
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/expect.sh"


# A source folder with two vendored files, one of them in a scoped package
# with two licences.
make_source() {
  local dir=$work/$1
  mkdir -p "$dir/ui" "$dir/node_modules/lib/dist" "$dir/node_modules/@scope/pure/dist"
  printf '{\n  "lib.js": "node_modules/lib/dist/lib.js",\n  "sub/pure.js": "node_modules/@scope/pure/dist/pure.js"\n}\n' \
    >"$dir/ui/vendor.json"
  : >"$dir/package-lock.json"
  echo 'lib()' >"$dir/node_modules/lib/dist/lib.js"
  echo 'MIT' >"$dir/node_modules/lib/LICENSE.md"
  echo 'pure()' >"$dir/node_modules/@scope/pure/dist/pure.js"
  echo 'Apache-2.0' >"$dir/node_modules/@scope/pure/LICENSE"
  echo 'MPL-2.0' >"$dir/node_modules/@scope/pure/LICENSE-MPL"
}

# Stages the case's source folder; the status and the messages are kept.
# $3: the files given in place of node_modules (QUORL_WEB_LIBRARIES).
stage() {
  local dir=$work/$1 plain=$2 given=${3:-}
  cat >"$dir/driver.cmake" <<DRIVER
include("$source_dir/cmake/vendored_files.cmake")
quorl_stage_vendored("$dir" "$dir/stage" $plain $given)
DRIVER
  set +e
  cmake -P "$dir/driver.cmake" >"$dir/out" 2>&1
  echo $? >"$dir/status"
  set -e
}

make_source complete
stage complete OFF
expect "a complete source stages" [ "$(cat "$work/complete/status")" = 0 ]
expect "the files under their asset paths" \
  [ "$(cat "$work/complete/stage/lib.js" "$work/complete/stage/sub/pure.js")" = "$(printf 'lib()\npure()')" ]
expect "each licence beside its file" \
  [ "$(cd "$work/complete/stage" && find . -type f | sort | tr '\n' ' ')" = \
    "./lib.js ./lib.js.LICENSE.md ./sub/pure.js ./sub/pure.js.LICENSE ./sub/pure.js.LICENSE-MPL " ]
expect "the licence's text" [ "$(cat "$work/complete/stage/sub/pure.js.LICENSE-MPL")" = MPL-2.0 ]

make_source missing
rm "$work/missing/node_modules/@scope/pure/dist/pure.js"
stage missing OFF
expect "a missing file stops the configure step" [ "$(cat "$work/missing/status")" != 0 ]
expect "it names the file and the way out" \
  grep -q "node_modules/@scope/pure/dist/pure.js is missing: run scripts/setup" "$work/missing/out"
expect "and the option" grep -q "QUORL_PLAIN_TEXT_PAGES=ON" "$work/missing/out"
make_source plain
rm "$work/plain/node_modules/@scope/pure/dist/pure.js"
stage plain ON
expect "the plain-text pages build without it" [ "$(cat "$work/plain/status")" = 0 ]
expect "and stage no library" [ ! -e "$work/plain/stage" ]

make_source unlicensed
rm "$work/unlicensed/node_modules/lib/LICENSE.md"
stage unlicensed OFF
expect "a file without a licence stops the configure step" [ "$(cat "$work/unlicensed/status")" != 0 ]
expect "it says so" grep -q "lib.js comes with no licence file" "$work/unlicensed/out"

# Files given from the machine: a package folder with its licence, and a
# file that only a Debian package's copyright covers (found through dpkg,
# here a file that dpkg itself owns). node_modules is not read at all.
make_source given
rm -r "$work/given/node_modules"
mkdir -p "$work/given/js/lib/dist"
echo '{}' >"$work/given/js/lib/package.json"
echo 'MIT' >"$work/given/js/lib/LICENSE"
echo 'lib(4)' >"$work/given/js/lib/dist/lib.js"
dpkg_file=$(dpkg-query -L dpkg | grep '^/usr/bin/dpkg$')
stage given OFF "lib.js=$work/given/js/lib/dist/lib.js;sub/pure.js=$dpkg_file"
expect "given files stage without node_modules" [ "$(cat "$work/given/status")" = 0 ]
expect "the given file is staged" [ "$(cat "$work/given/stage/lib.js")" = "lib(4)" ]
expect "with its package's licence" [ "$(cat "$work/given/stage/lib.js.LICENSE")" = MIT ]
expect "a Debian file with its package's copyright file" \
  cmp -s "$work/given/stage/sub/pure.js.copyright" /usr/share/doc/dpkg/copyright

make_source partly
echo '{}' >"$work/partly/node_modules/lib/package.json"
stage partly OFF "lib.js=$work/partly/node_modules/lib/dist/lib.js"
expect "an asset the list leaves out is left out" [ ! -e "$work/partly/stage/sub/pure.js" ]
expect "and the configure step says so" grep -q "built without sub/pure.js" "$work/partly/out"

make_source wrong
stage wrong OFF "nothing.js=/usr/bin/dpkg"
expect "an asset the pages do not load is refused" grep -q 'the pages load no "nothing.js"' "$work/wrong/out"
stage wrong OFF "lib.js=$work/wrong/none.js"
expect "a given file that is missing stops it" grep -q "none.js is missing" "$work/wrong/out"

finish vendored
