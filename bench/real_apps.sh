#!/usr/bin/env bash
# Prints the table of dictations into real applications (bench/README.md,
# `bench/real_apps.sh`): per application the way Quorl took
# (typed, or pasted with which chord), the gateway's completion to the last
# character, the last character to "done", and xdotool's typing of the same
# text. Builds what it needs in build/ first.
#   bench/real_apps.sh [--runs N] [--apps entry,terminal,chromium,firefox,xterm,emacs,qt]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ninja -C "$root/build" quorl quorl_bench_real_apps >/dev/null
export QUORL_SOURCE_DIR=$root QUORL_BINARY_DIR=$root/build
"$root/tests/support/desktop/run-in-desktop" --atspi --openbox --pulse -- \
  "$root/build/bench/quorl_bench_real_apps" "$@" |
  sed -n '/^| application/,/^medians/p'
