# Shared by the integration scripts (sourced, not run): counted checks, the
# closing "N passed, N failed" line, an early stop, a file comparison (needs
# b3sum) and what a DHT node knows.
passed=0
failed=0

check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
  fi
}

give_up() {  # give_up MESSAGE: a step the rest depends on failed; ends the script
  echo "$*"
  failed=$((failed + 1))
  echo "$passed passed, $failed failed"
  exit 1
}

same_bytes() {  # same_bytes FILE REFERENCE -> "same" when equal, else both hashes
  local got want
  got=$(b3sum --no-names "$1" 2>/dev/null || echo missing)
  want=$(b3sum --no-names "$2")
  [ "$got" == "$want" ] && echo same || echo "$got != $want"
}

wait_for() {  # wait_for FILE PATTERN SECONDS: true once a line matches
  for _ in $(seq 1 $(($3 * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

exit_status=""
# wait_exit must run in the shell that started PID.
wait_exit() {  # wait_exit PID SECONDS -> exit_status: the status, or "running"
  exit_status=running
  for _ in $(seq 1 $(($2 * 10))); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1"
      exit_status=$?
      return
    fi
    sleep 0.1
  done
}

assertions_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# dht_knows NODE OTHER SECONDS: true once NODE's find_node answer (asked by
# dht_probe.py from 127.0.0.9) names OTHER.
dht_knows() {
  for _ in $(seq 1 "$3"); do
    python3 "$assertions_dir/dht_probe.py" 127.0.0.9 nodes "$1" | grep -qx "$2" && return 0
    sleep 1
  done
  return 1
}
