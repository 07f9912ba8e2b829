#!/usr/bin/env bash
# The main job: installs what is missing, builds, then
#   1. flashes a sample firmware set (made with standard tools) to the simulated phone in
#      download mode with kavo-flash, and checks every partition it received byte for byte;
#   2. runs portmuxd in a simulated phone and a scripted PC session through its USB port:
#      identity and version queries, the connection report, a profile download, a dial-up call
#      with data both ways verified, and the restart into download mode.
# Exit status 0 only if everything checked out.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null

status=0
echo "=== 1. Kavo3Home: flashing a phone in download mode"
scripts/demo-flash.sh build/default || status=1
echo
echo "=== 2. portmuxd: a PC session with the phone"
BUILD_DIR=build/default scripts/demo-phone.sh || status=1
echo
if [ $status -eq 0 ]; then echo "demo: all checks passed"; else echo "demo: FAILED"; fi
exit $status
