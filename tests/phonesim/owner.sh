#!/usr/bin/env bash
# The sandbox's owner chosen with --owner (as root): the sandbox and the daemon's user are that
# one, and the daemon serves the PC as usual; after a restart, status tells how the last run of
# the daemon ended, not that it is running.
set -euo pipefail
: "${BUILD_DIR:?}"
if [[ $(id -u) -ne 0 ]]; then
    echo "SKIPPED: --owner only matters when phone-sim runs as root"
    exit 77
fi
source "$(dirname "$0")/lib.sh"
start_phone --owner 4242:4343
status=0
timeout 60 "$PC" --root "$ROOT" --timeout 10000 <<'SESSION' || status=$?
wait-port-open
send ATZ\r
expect \r\nOK\r\n
SESSION
owner=$(stat -c %u:%g "$ROOT/properties" "$ROOT/dev/svnet0/modem" | sort -u)
[[ $owner == 4242:4343 ]] || { echo "   FAILED: sandbox owned by $owner"; status=1; }
pid=$("$SIM" --ctl "$ROOT" status | tr ' ' '\n' | sed -n 's/^daemon-pid=//p')
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
[[ $uid == 4242 ]] || { echo "   FAILED: the daemon runs as uid $uid"; status=1; }
echo "sandbox owner $owner, daemon uid $uid"

"$SIM" --ctl "$ROOT" daemon-stop
"$SIM" --ctl "$ROOT" daemon-start
line=$("$SIM" --ctl "$ROOT" status)
echo "$line"
[[ $line == *" daemon=running "* && $line != *"daemon-last-end=running"* &&
   $line != *"daemon-last-end=none"* ]] || { echo "   FAILED: daemon-last-end"; status=1; }
finish "$status"
