#!/usr/bin/env bash
# Runs one libFuzzer target until it has used CPU_SECONDS of processor time (not wall time: on a
# busy machine a wall-clock limit gives a fuzzer only a fraction of that), then stops it the way
# Ctrl-C does so that it prints its final statistics. Exits non-zero on a finding.
#
#   scripts/fuzz-run.sh TARGET CORPUS ARTIFACT_PREFIX CPU_SECONDS
set -uo pipefail
target=$1 corpus=$2 prefix=$3 cpu_limit=$4

ticks_per_second=$(getconf CLK_TCK)
"$target" -max_total_time=$((cpu_limit * 100)) -print_final_stats=1 -artifact_prefix="$prefix" \
  "$corpus" &
pid=$!
started=$SECONDS

cpu_seconds() {
  # Fields 14 and 15 of /proc/PID/stat: user and system time in clock ticks. The command name in
  # field 2 has no blanks here (our targets are fuzz_<name>).
  local fields
  read -r -a fields <"/proc/$pid/stat" 2>/dev/null || return 1
  echo $(((fields[13] + fields[14]) / ticks_per_second))
}

used=0
stopped=0
while kill -0 "$pid" 2>/dev/null; do
  used=$(cpu_seconds) || break
  if ((used >= cpu_limit)); then
    kill -INT "$pid"
    stopped=1
    break
  fi
  sleep 2
done
wait "$pid"
status=$?
# Stopped by us, libFuzzer exits with its "interrupted" code, 72: nothing was found.
((stopped && status == 72)) && status=0
echo "fuzz: $(basename "$target"): ${used} CPU seconds in $((SECONDS - started)) s, exit $status"
exit $status
