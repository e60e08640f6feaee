#!/usr/bin/env bash
# Runs one fuzz target for VODEDE_FUZZ_SECONDS (default 30) over a scratch copy of its seed
# corpus, so that what the run finds never grows the repository's corpus. Exits non-zero on any
# crash, leak, sanitizer report, out-of-memory or input slower than VODEDE_FUZZ_INPUT_TIMEOUT seconds; the
# input that did it is kept in WORK/artifacts.
#   run-target.sh FUZZER SEED_DIR WORK_DIR
set -uo pipefail

fuzzer=$1
seeds=$2
work=$3
seconds=${VODEDE_FUZZ_SECONDS:-30}

rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
if [ -d "$seeds" ]; then
    cp -R "$seeds/." "$work/corpus/"
else
    echo "warning: no seed corpus at $seeds" >&2
fi
echo "$(basename "$fuzzer"): $(find "$work/corpus" -type f | wc -l) seeds, ${seconds} s"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

"$fuzzer" -max_total_time="$seconds" -timeout="${VODEDE_FUZZ_INPUT_TIMEOUT:-25}" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1
status=$?

# The closing statistics: executions, rate, peak memory, and the corpus it ended with.
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/log"
echo "corpus after the run: $(find "$work/corpus" -type f | wc -l) inputs"

if [ "$status" -ne 0 ]; then
    tail -n 60 "$work/log"
    echo "FAILED with status $status; inputs that did it:" >&2
    ls -1 "$work/artifacts" | sed "s|^|  $work/artifacts/|" >&2
    exit 1
fi
