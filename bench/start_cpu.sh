#!/bin/bash
# The CPU time the program has spent when its dashboard window is first
# viewable, with the wall time beside it; one line per start, each on a
# fresh data folder. CPU time tells two builds apart on a busy machine,
# where the wall time mostly measures the load. Run inside the harness:
#
#   tests/support/desktop/run-in-desktop --atspi --openbox --pulse -- \
#       bench/start_cpu.sh build/src/app/quorl [STARTS]
set -u
program=$1
starts=${2:-1}
tick_ms=$((1000 / $(getconf CLK_TCK)))
# The dashboard is the program's window with the role "main": its title
# follows the page it shows.
dashboard_viewable() {
  local window
  for window in $(xdotool search --onlyvisible --pid "$1" --name '' 2> /dev/null); do
    [[ $(xprop -id "$window" WM_WINDOW_ROLE 2> /dev/null) == *'"main"' ]] && return 0
  done
  return 1
}
for _ in $(seq 1 "$starts"); do
  dir=$(mktemp -d)
  XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache \
    XDG_STATE_HOME=$dir/state HOME=$dir QUORL_GATEWAY_URL=http://127.0.0.1:9 \
    "$program" > /dev/null 2>&1 &
  pid=$!
  began=$(date +%s%N)
  until dashboard_viewable "$pid"; do :; done
  ended=$(date +%s%N)
  read -r -a stat < "/proc/$pid/stat"
  echo "cpu $(((stat[13] + stat[14]) * tick_ms)) ms wall $(((ended - began) / 1000000)) ms"
  kill "$pid"
  wait "$pid" 2> /dev/null
  rm -rf "$dir"
done
