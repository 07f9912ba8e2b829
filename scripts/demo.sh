#!/usr/bin/env bash
# The main job: one life of a simulated phone. Installs what is missing, builds, then
#   1. a PC suite talks to the phone in normal mode through portmuxd: identity and version
#      queries, the connection report, a profile download, a dial-up call with data both ways
#      verified, and AT+QRX?: the phone restarts into download mode;
#   2. the PC finds the phone's download port and flashes a sample firmware set (made with
#      standard tools: a tar.md5 package, a raw image, a partition table) with kavo-flash;
#      every partition the phone received is compared with the package members byte for byte;
#   3. the phone restarts normally and portmuxd answers on the PC's port again.
# Then the flashing on its own, against a download-mode phone started by hand (download-sim).
# Exit status 0 only if everything checked out.
#   scripts/demo.sh                  (installs, builds build/default)
#   scripts/demo.sh --build-dir DIR  (an existing build tree, nothing installed or built)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
if [[ ${1:-} == --build-dir ]]; then
    build=$2
else
    scripts/deps.sh
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$(nproc)" >/dev/null
fi

firmware=$(mktemp -d "${TMPDIR:-/tmp}/phone-life.XXXXXX")
trap 'rm -rf "$firmware"' EXIT

status=0
echo "=== 1. the PC suite prepares a firmware set"
scripts/demo-flash.sh --prepare "$firmware" "$build" || status=1
echo
echo "=== 2. one phone life: normal mode, download mode and flashing, normal mode again"
if [[ $status -eq 0 ]]; then
    FIRMWARE_DIR=$firmware BUILD_DIR=$build scripts/demo-phone.sh || status=1
fi
echo
echo "=== 3. the flashing on its own: a phone started in download mode"
scripts/demo-flash.sh "$build" || status=1
echo
if [ $status -eq 0 ]; then echo "demo: all checks passed"; else echo "demo: FAILED"; fi
exit $status
