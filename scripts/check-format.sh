#!/usr/bin/env bash
# Checks that every tracked C++ file is laid out as .clang-format says; prints the files that are
# not. Exit status 0: all formatted; 1: some are not; 2: clang-format or git is missing.
# Usage: scripts/check-format.sh [clang-format binary]
# To lay out the whole tree: git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."

tool=${1:-${CLANG_FORMAT:-clang-format}}
if ! command -v "$tool" >/dev/null 2>&1; then
    echo "check-format: $tool not found" >&2
    exit 2
fi
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "check-format: not a git checkout: no list of tracked files" >&2
    exit 2
fi

# Four files at a time; each one that clang-format would change is printed.
mapfile -t bad < <(git ls-files -z -- '*.cpp' '*.h' |
    xargs -0 -P 4 -n 1 sh -c '"$0" --dry-run -Werror "$1" >/dev/null 2>&1 || echo "$1"' "$tool" |
    sort)

if [ ${#bad[@]} -ne 0 ]; then
    echo "check-format: not formatted (see the changes with: clang-format FILE | diff FILE -):"
    printf '  %s\n' "${bad[@]}"
    exit 1
fi
echo "check-format: every C++ file is formatted"
