#!/bin/sh
# The soak's long form: the seeded random mix of tests/portmuxd/soak.cpp for a long time (a phone's
# months in minutes), in one build folder, with its figures printed at the end.
# Usage: bench/portmuxd/soak.sh [BUILD_DIR] [SECONDS] [SEED]
#   BUILD_DIR  a configured and built build folder (default build/default); build/asan and
#              build/tsan run the daemon and the simulators under the sanitizers
#   SECONDS    length of the run (default 1800)
#   SEED       the random seed (default: from the clock; printed, so a run can be replayed)
# SOAK_SKIP (step kinds left out) and SOAK_OPS pass through. Exit status 0 when the run passed.
set -u
build=${1:-build/default}
seconds=${2:-1800}
seed=${3:-$(date +%s)}
soak=$build/tests/portmuxd/portmuxd_soak
sim=$build/simulators/phone/phone-sim
for f in "$soak" "$sim"; do
    if [ ! -x "$f" ]; then
        echo "soak: $f is missing: build $build first" >&2
        exit 2
    fi
done
echo "soak: $build, $seconds s, seed $seed"
PHONESIM_BIN=$(cd "$(dirname "$sim")" && pwd)/phone-sim SOAK_SECONDS=$seconds SOAK_SEED=$seed \
    "$soak" --gtest_brief=1
