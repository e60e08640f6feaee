#!/usr/bin/env bash
# Configures and builds one variant in build/VARIANT:
#   release   optimised, what ships; the benchmarks too, so that they keep building
#   asan      debug with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan      debug with ThreadSanitizer (clang)
#   fuzz      the libFuzzer targets under AddressSanitizer and UndefinedBehaviorSanitizer (clang),
#             optimised so that they try more inputs; tests and bundle are left out
# Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${1:-release}
shift || true
dir=build/$variant
args=(-G Ninja -DVODEDE_TESTS=ON)

case "$variant" in
    release) args+=(-DCMAKE_BUILD_TYPE=Release -DVODEDE_BENCH=ON) ;;
    asan)    args+=(-DCMAKE_BUILD_TYPE=Debug "-DVODEDE_SANITIZE=address,undefined") ;;
    tsan)    args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVODEDE_SANITIZE=thread -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
    fuzz)    args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVODEDE_TESTS=OFF -DVODEDE_FUZZ=ON "-DVODEDE_SANITIZE=address,undefined"
                    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
    *) echo "unknown variant: $variant (release, asan, tsan, fuzz)" >&2; exit 2 ;;
esac

# lld links the large sanitizer builds several times faster than the default linker.
if command -v ld.lld >/dev/null 2>&1; then
    for kind in EXE SHARED MODULE; do args+=("-DCMAKE_${kind}_LINKER_FLAGS=-fuse-ld=lld"); done
fi

if command -v ccache >/dev/null 2>&1; then
    # juce_core uses __DATE__; without this ccache never hits.
    export CCACHE_SLOPPINESS=time_macros
    # Paths relative to the checkout, so that clones and worktrees share one cache.
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
    args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B "$dir" "${args[@]}" "$@" >/dev/null
if [ "$variant" = fuzz ]; then
    cmake --build "$dir" --target vodede_fuzzers
else
    cmake --build "$dir"
fi
