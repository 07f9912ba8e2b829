#!/usr/bin/env bash
# The cable as a PC program sees it: a dialer that exits in a call without hanging up drops the
# call (NO CARRIER to the daemon, the radio's call-ended event) and leaves the phone in command
# state; with &D0 the call survives the PC closing its end. The trace of a session holds every
# byte both ways and replays against the phone with the same answers.
set -euo pipefail
: "${BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

start_phone --trace "$ROOT.trace"
status=0
wait_sim() { # WORD: the answer of COMMAND has it (bounded)
    local cmd=$1 word=$2
    for _ in $(seq 200); do
        "$SIM" --ctl "$ROOT" "$cmd" | grep -qw -- "$word" && return 0
        sleep 0.05
    done
    echo "   FAILED: \`$cmd\` never showed $word: $("$SIM" --ctl "$ROOT" "$cmd")"
    return 1
}
session() { timeout 60 "$PC" --root "$ROOT" --timeout 10000; }

session <<'SESSION' || status=$?
wait-port-open
say a session of queries, traced
send AT+CSQ\r
expect AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n
send AT+CSCS?\r
expect AT+CSCS?\r\r\n+CSCS: "IRA"\r\n\r\nOK\r\n
send ATZ\r
expect \r\nOK\r\n
SESSION
cp "$ROOT.trace" "$ROOT.queries.trace"

[[ $status -ne 0 ]] || session <<'SESSION' || status=$?
say a dialer that leaves in a call, without hanging up
send ATD*99#\r
expect ATD*99#\r\r\nCONNECT\r\n
send call data\r
expect call data\r
wait-sim modem-state=call
SESSION
if [[ $status -eq 0 ]]; then
    echo "== the PC has closed its end: the call is dropped"
    wait_sim status pc-open=0 && wait_sim status modem-state=command || status=1
    grep -q 'radio: event 11004 \[0\]' "$ROOT/radio.log" || { echo "   FAILED: no call-ended event"; status=1; }
    grep -q 'DTR dropped (&D2)' "$ROOT/modem.log" || { echo "   FAILED: modem journal"; status=1; }
fi

[[ $status -ne 0 ]] || session <<'SESSION' || status=$?
say the next program finds the phone in command state, nothing stale on the port
expect-nothing
send AT+CSQ\r
expect AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n
say with &D0 the modem ignores the PC closing its end
send AT&D0\r
expect AT&D0\r\r\nOK\r\n
send ATD*99#\r
expect ATD*99#\r\r\nCONNECT\r\n
SESSION
if [[ $status -eq 0 ]]; then
    wait_sim status pc-open=0 || status=1
    # A round trip on the control socket after the close: the modem has seen it by then.
    "$SIM" --ctl "$ROOT" modem-stats | grep -qw state=call ||
        { echo "   FAILED: the call did not survive with &D0"; status=1; }
    "$SIM" --ctl "$ROOT" modem-hangup >/dev/null || status=1
fi

if [[ $status -eq 0 ]]; then
    echo "== the trace of the first session"
    sed 's/^[0-9.]* /T /' "$ROOT.queries.trace"
    grep -qx 'T > AT+CSQ\\r' <(sed 's/^[0-9]*\.[0-9]\{6\} /T /' "$ROOT.queries.trace") ||
        { echo "   FAILED: trace line of AT+CSQ"; status=1; }
    grep -q '^[0-9]*\.[0-9]\{6\} < .*+CSQ:\\s23,99' "$ROOT.queries.trace" ||
        { echo "   FAILED: trace line of the answer"; status=1; }
fi
[[ $status -ne 0 ]] || session <<SESSION || status=$?
say the trace replayed: the same answers
replay $ROOT.queries.trace
SESSION
rm -f "$ROOT.trace" "$ROOT.queries.trace"
finish "$status"
