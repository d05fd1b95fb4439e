# The checks of the script tests: `expect <what> <command...>` counts the
# command's success or names its failure; `finish <name>` prints the tally
# ("N passed, N failed") and fails when anything did.
passed=0 failed=0

expect() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
  fi
}

finish() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" = 0 ]
}
