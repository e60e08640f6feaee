#!/usr/bin/env bash
# Runs the whole test suite three times: a Release build, a Debug build under AddressSanitizer
# and UndefinedBehaviorSanitizer, and a build under ThreadSanitizer. Installs missing packages
# first.
#   scripts/test.sh                    all three builds, every test
#   scripts/test.sh release -L local   one build, ctest arguments after it
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

variants=(release asan tsan)
if [ $# -gt 0 ] && [[ "$1" =~ ^(release|asan|tsan)$ ]]; then
    variants=("$1")
    shift
fi

jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
for v in "${variants[@]}"; do
    echo "== $v: build"
    scripts/build.sh "$v"
    echo "== $v: tests"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
    (cd "build/$v" && ctest --output-on-failure -j "$jobs" "$@")
done
