#!/usr/bin/env bash
# Times `scripts/test` as CI runs it: a fresh clone of the commit checked out
# in the current folder's repository (run it from the repository) in
# a temporary folder, on the CPUs given (two by default), with the compiler
# cache in CACHE_DIR. An empty or missing CACHE_DIR is a cold cache; run the
# same command again with the same CACHE_DIR for the warm figure. Prints the
# stage lines of scripts/test and the whole time, and keeps the whole log
# (every test's time) in /tmp/quorl-suite-logs/; the clone is removed.
#
#   bench/suite_time.sh [--cpus 0,1] CACHE_DIR
set -euo pipefail
cpus=0,1
if [ "${1:-}" = --cpus ]; then cpus=$2; shift 2; fi
[ $# -eq 1 ] || { echo "usage: bench/suite_time.sh [--cpus LIST] CACHE_DIR" >&2; exit 2; }
mkdir -p "$1"
cache=$(cd "$1" && pwd)
repo=$(git rev-parse --show-toplevel)
commit=$(git -C "$repo" rev-parse HEAD)

clone=$(mktemp -d /tmp/quorl-suite-XXXXXX)
trap 'rm -rf "$clone"' EXIT
git clone -q "$repo" "$clone/quorl"
git -C "$clone/quorl" checkout -q "$commit"

echo "suite_time: $commit on CPUs $cpus, cache $cache ($(du -sh "$cache" | cut -f1) before)"
began=$SECONDS
status=0
CCACHE_DIR=$cache taskset -c "$cpus" "$clone/quorl/scripts/test" > "$clone/log" 2>&1 || status=$?
grep '^scripts/test: ' "$clone/log" || true
echo "suite_time: exit $status after $((SECONDS - began)) s"
mkdir -p /tmp/quorl-suite-logs
kept=/tmp/quorl-suite-logs/$(date +%Y%m%d-%H%M%S)-${commit:0:8}.log
cp "$clone/log" "$kept"
echo "suite_time: the whole log is $kept"
exit "$status"
