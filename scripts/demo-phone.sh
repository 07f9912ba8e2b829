#!/usr/bin/env bash
# Demo of portmuxd on a simulated phone: starts phone-sim (with the daemon) in a fresh sandbox
# and runs a short scripted PC session through the PC end of the USB cable, printing the
# transcript. Exit status 0 only if every step checked out.
#
#   scripts/demo-phone.sh            (uses the build in build/default; BUILD_DIR=... to change)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/default}
SIM=$BUILD_DIR/simulators/phone/phone-sim
PC=$BUILD_DIR/simulators/phone/phone-pc
DAEMON=$BUILD_DIR/portmuxd/router/portmuxd
if [[ ! -x $SIM || ! -x $PC || ! -x $DAEMON || ! -x $BUILD_DIR/simulators/phone/hubzynex ]]; then
    echo "building phone-sim, phone-pc, hubzynex and portmuxd in $BUILD_DIR ..."
    [[ -f $BUILD_DIR/build.ninja ]] || cmake --preset default -B "$BUILD_DIR" >/dev/null
    cmake --build "$BUILD_DIR" -j 4 --target phone-sim phone-pc hubzynex portmuxd >/dev/null
fi

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/phone-demo.XXXXXX")
SIM_PID=
KEEP=${KEEP:-}
cleanup() {
    if [[ -n $SIM_PID ]] && kill -0 "$SIM_PID" 2>/dev/null; then
        "$SIM" --ctl "$ROOT" quit >/dev/null 2>&1 || true
        for _ in $(seq 50); do kill -0 "$SIM_PID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$SIM_PID" 2>/dev/null || true
    fi
    rm -f "$ROOT.sim.out"
    [[ -n $KEEP ]] || rm -rf "$ROOT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Time scale 10: the daemon's own waits (port polling, first status report) pass ten times faster.
"$SIM" --root "$ROOT" --no-stdin --time-scale 10 >"$ROOT.sim.out" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do
    "$SIM" --ctl "$ROOT" status >/dev/null 2>&1 && break
    kill -0 "$SIM_PID" 2>/dev/null || { cat "$ROOT.sim.out"; exit 1; }
    sleep 0.1
done
sed -n '/^phone-sim:/p' "$ROOT.sim.out"

GOVERNOR=sys/devices/system/cpu/cpu0/cpufreq/scaling_governor
status=0
timeout 60 "$PC" --root "$ROOT" --timeout 10000 <<SESSION || status=$?
wait-port-open
say ATZ: answered by the daemon itself
send ATZ\r
expect \r\nOK\r\n
say AT+CSQ: not the daemon's, so it goes to the modem, and the modem's answer comes back
send AT+CSQ\r
expect AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n
say AT+GMM: a device-manager query, the phone's model
send AT+GMM\r
expect AT+GMM\rQM-V5200\r\nOK\r\n
say ATDT*99#: a dial-up call; the radio reports it connected
send ATDT*99#\r
expect ATDT*99#\r\r\nCONNECT\r\n
wait-file radio.log oem broadcast "broadcast -a android.net.action.DUN_CONNECTED"
wait-file $GOVERNOR performance
say call data, PC to modem and modem to PC, byte for byte
sim modem-data sink
send-data 65536
modem-got-data
sim modem-send-pattern 65536
expect-pattern 65536
say +++ and ATH: hang up
send +++
expect \r\nOK\r\n
send ATH\r
expect ATH\r\r\nOK\r\n
wait-file radio.log oem broadcast "broadcast -a android.net.action.DUN_DISCONNECTED"
wait-file $GOVERNOR conservative
say after the call, commands are the daemon's again
send ATZ\r
expect \r\nOK\r\n
SESSION

echo
echo "radio journal (what the phone's radio side received):"
sed 's/^/    /' "$ROOT/radio.log"
if [[ $status -eq 0 ]]; then
    echo "demo: everything checked out"
else
    echo "demo: FAILED (sandbox kept in $ROOT)"
    KEEP=1
fi
exit $status
