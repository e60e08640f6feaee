#!/usr/bin/env bash
# Runs fuzz targets for longer than CI does, each over a scratch copy of its seed corpus, under
# AddressSanitizer and UndefinedBehaviorSanitizer; fails on the first crash of any of them.
#   scripts/fuzz.sh                       every target for 600 s
#   scripts/fuzz.sh 3600 version_text     one target (with or without "fuzz_") for an hour
# FUZZ_JOBS targets run at once (default 4). What a run found stays in build/fuzz/fuzz-work/NAME:
# corpus/ (to keep, copy the interesting inputs into fuzz/corpus/NAME), artifacts/ and log.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
    seconds=$1
    shift
fi

filter=()
if [ $# -gt 0 ]; then
    names=()
    for t in "$@"; do names+=("fuzz_${t#fuzz_}"); done
    filter=(-R "^($(IFS='|'; echo "${names[*]}"))\$")
fi

scripts/install-deps.sh
scripts/build.sh fuzz

export VODEDE_FUZZ_SECONDS=$seconds
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build/fuzz
ctest -L fuzz "${filter[@]}" --no-tests=error -V -j "${FUZZ_JOBS:-4}" --timeout $((seconds + 300))
