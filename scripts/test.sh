#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and tests
#   default  (optimised, warnings as errors)
#   release  (the Release build type, -O3: warnings of the optimiser; its unit tests)
#   asan     (AddressSanitizer + UndefinedBehaviorSanitizer)
#   tsan     (ThreadSanitizer)
#   windows  (Kavo3Home.dll with mingw-w64; its export table and end-to-end runs under Wine
#             are tests of the default build)
#   fuzz     (clang, libFuzzer, ASan+UBSan: each fuzz target for a bounded time; its seed and
#             regression inputs also run once in every other build)
# Usage: scripts/test.sh [preset...]     (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then presets=(windows default release asan tsan fuzz); fi
jobs=$(nproc)

for p in "${presets[@]}"; do
    echo "=== build: $p"
    cmake --preset "$p" >/dev/null
    cmake --build --preset "$p" -j "$jobs"
done

status=0
for p in "${presets[@]}"; do
    [ "$p" = windows ] && continue
    echo "=== test: $p"
    verbose=()
    # The fuzz runs print their executions, executions per second and coverage.
    if [ "$p" = fuzz ]; then verbose=(--verbose); fi
    if ! ctest --preset "$p" -j "$jobs" "${verbose[@]}"; then
        status=1
    fi
done
exit $status
