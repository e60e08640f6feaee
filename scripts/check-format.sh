#!/usr/bin/env bash
# Fails when an own source differs from .clang-format, naming each place.
#   scripts/check-format.sh         check (what CI runs)
#   scripts/check-format.sh --fix   rewrite the files in place
set -euo pipefail
cd "$(dirname "$0")/.."

cf=$(command -v clang-format-14 || command -v clang-format)
# Own sources only: build trees are untracked and the fuzz corpora are no C++.
mapfile -d '' files < <(git ls-files -z -- \
    'plugin/*.cpp' 'plugin/*.h' 'net/*.cpp' 'net/*.h' 'editor/*.cpp' 'editor/*.h' \
    'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h' ':!fuzz/corpus/*')

if [ "${1:-}" = --fix ]; then
    "$cf" -i "${files[@]}"
else
    "$cf" --dry-run --Werror "${files[@]}"
fi
