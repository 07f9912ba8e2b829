#!/usr/bin/env bash
# The main job: installs what is missing, builds, then runs the daemon in a simulated phone
# and a short scripted PC session against it, printing the transcript.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/tools/demo "$@"
