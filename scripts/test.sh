#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and tests
#   windows, windows-x86
#            (Kavo3Home.dll with mingw-w64, 64- and 32-bit; their export tables and end-to-end
#             runs under Wine are tests of the default build, once for each)
#   armhf, aarch64
#            (portmuxd cross-built for 32- and 64-bit ARM; its unit tests run here under
#             qemu-user, its system tests with the ARM daemon are tests of the default build)
#   device, device-armhf
#            (portmuxd's device build for x86-64 and armhf: every platform seam in its real
#             form; only its log check through the real liblog runs)
#   default  (optimised, warnings as errors)
#   release  (the Release build type, -O3: warnings of the optimiser; its unit tests)
#   asan     (AddressSanitizer + UndefinedBehaviorSanitizer)
#   tsan     (ThreadSanitizer)
#   fuzz     (clang, libFuzzer, ASan+UBSan: each fuzz target for a bounded time; its seed and
#             regression inputs also run once in every other build)
# Usage: scripts/test.sh [preset...]     (default: all of them; the cross builds come first, since
# the default build's tests use their programs)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

# All builds and their tests' files (Wine prefixes above all) take about 14 GiB; a disk that fills
# up on the way fails tests far from the cause, so say what there is at the start and the end.
disk_free() { df -Pk . | awk 'NR == 2 { printf "%.1f GiB free on %s", $4 / 1048576, $6 }'; }
echo "=== disk: $(disk_free)"
if [ "$(df -Pk . | awk 'NR == 2 { print $4 }')" -lt $((20 * 1024 * 1024)) ]; then
    echo "warning: less than 20 GiB free here; the whole suite needs about 14 GiB" >&2
fi

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then presets=(windows windows-x86 armhf aarch64 device device-armhf default release asan tsan fuzz); fi
jobs=$(nproc)

for p in "${presets[@]}"; do
    echo "=== build: $p"
    cmake --preset "$p" >/dev/null
    cmake --build --preset "$p" -j "$jobs"
done

status=0
for p in "${presets[@]}"; do
    case "$p" in windows | windows-x86) continue ;; esac
    echo "=== test: $p"
    verbose=()
    # The fuzz runs print their executions, executions per second and coverage.
    if [ "$p" = fuzz ]; then verbose=(--verbose); fi
    if ! ctest --preset "$p" -j "$jobs" --output-on-failure "${verbose[@]}"; then
        status=1
    fi
done
echo "=== disk: $(disk_free)"
exit $status
