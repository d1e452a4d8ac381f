#!/usr/bin/env bash
# The suite's parameter fuzz of the built plug-ins, longer: the test process (VST3, then VST2)
# run again and again for the time given (default 600 s), the first half on a quiet machine, the
# second beside stress-ng loading every processor. Prints, per half, the runs and those that
# crashed, hung or failed, the new instances made and the parameter sets; a crashed run's output
# is kept in the bench log.
#   bench/fuzz.sh BUILD_DIR [seconds [seconds per run]]
set -uo pipefail

BUILD_DIR=$1
total=${2:-600}
per_run=${3:-20}
binary="$BUILD_DIR/tests/korvel_tests"
[ -x "$binary" ] || { echo "no test binary $binary" >&2; exit 2; }

phase() {
    local name=$1 seconds=$2
    local runs=0 crashed=0 hung=0 failed=0 rounds=0 sets=0 end=$((SECONDS + seconds)) out status
    while [ $SECONDS -lt $end ]; do
        out=$(KORVEL_PARAMETER_FUZZ_SECONDS=$per_run timeout -s KILL $((per_run * 2 + 240)) "$binary" \
              --gtest_filter='Builds/ParameterFuzz.*' 2>&1)
        status=$?
        runs=$((runs + 1))
        if [ $status -eq 137 ]; then hung=$((hung + 1))
        elif [ $status -gt 128 ] || echo "$out" | grep -q "terminate called\|Assertion .* failed\|Segmentation\|AddressSanitizer\|ThreadSanitizer"; then
            crashed=$((crashed + 1)); { echo "=== crashed run ($status)"; echo "$out" | tail -60; } >&2
        elif [ $status -ne 0 ]; then
            failed=$((failed + 1)); { echo "=== failed run ($status)"; echo "$out" | grep -v "^\[ " | tail -40; } >&2
        fi
        while read -r r s; do rounds=$((rounds + r)); sets=$((sets + s)); done < <(echo "$out" |
            sed -n 's/^parameter fuzz ([A-Z0-9]*): \([0-9]*\) rounds of a new instance, \([0-9]*\) parameter sets.*/\1 \2/p')
    done
    printf '%-26s runs %4d   crashed %d   hung %d   failed %d   new instances %6d   parameter sets %10d\n' \
        "$name" $runs $crashed $hung $failed $rounds $sets
}

echo "parameter fuzz: ${total} s, ${per_run} s per format and run, 3 host threads setting parameters"
phase "quiet" $((total / 2))
if command -v stress-ng > /dev/null; then
    stress-ng --cpu "$(nproc)" --timeout $((total / 2 + per_run * 2 + 60)) > /dev/null 2>&1 &
    stress=$!
    phase "stress-ng --cpu $(nproc)" $((total / 2))
    kill "$stress" 2> /dev/null
    wait "$stress" 2> /dev/null
else
    echo "(stress-ng not installed: no loaded half)"
fi
