#!/usr/bin/env bash
# Runs the whole test suite three times: a Release build, a Debug build under AddressSanitizer
# and UndefinedBehaviorSanitizer, and a build under ThreadSanitizer; then runs every fuzz target
# for a short time over its seed corpus (the fuzz stage). Installs missing packages first.
#   scripts/test.sh                    all three builds, every test, then the fuzz stage
#   scripts/test.sh release -L local   one build, ctest arguments after it
#   scripts/test.sh fuzz               the fuzz stage alone (longer runs: scripts/fuzz.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

variants=(release asan tsan fuzz)
if [ $# -gt 0 ] && [[ "$1" =~ ^(release|asan|tsan|fuzz)$ ]]; then
    variants=("$1")
    shift
fi

# Under CI the formatting is checked first and own code must build without a warning.
werror=OFF
if [ "${CI:-}" = true ]; then
    scripts/check-format.sh
    werror=ON
fi

jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
for v in "${variants[@]}"; do
    echo "== $v: build"
    scripts/build.sh "$v" -DVODEDE_WERROR=$werror
    echo "== $v: tests"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
    if [ "$v" = fuzz ]; then
        # Each target runs for VODEDE_FUZZ_SECONDS; the time limit leaves room for a slow start.
        export VODEDE_FUZZ_SECONDS=${VODEDE_FUZZ_SECONDS:-30}
        (cd "build/$v" && ctest -L fuzz --no-tests=error --output-on-failure -j "$jobs" --timeout $((VODEDE_FUZZ_SECONDS + 300)) "$@")
    else
        (cd "build/$v" && ctest --output-on-failure -j "$jobs" "$@")
    fi
done
