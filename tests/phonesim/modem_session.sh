#!/usr/bin/env bash
# The modem behind the daemon as a PC program sees it: the commands go through portmuxd to the
# modem and its answers come back (character sets, capabilities, unknown commands with each
# +CMEE mode, identity for a client that types a byte at a time), a scenario file's fault at
# start, overrides, failures and delays from the control socket, and the sandbox's stores.
set -euo pipefail
: "${BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

cat >"$ROOT.scenario" <<'SCENARIO'
# a phone whose SIM asks for its PIN
modem-reply +CPIN? +CPIN: SIM PIN
SCENARIO
mkdir -p "$ROOT/modem"
cat >"$ROOT/modem/at-table.txt" <<'TABLE'
+CSQ exec +CSQ: 17,99
+XTEST exec one\ntwo
TABLE
start_phone --scenario "$ROOT.scenario" --imei 354000000000025 --prop ro.product.model=QM-T1
rm -f "$ROOT.scenario"

status=0
timeout 60 "$PC" --root "$ROOT" --timeout 10000 <<'SESSION' || status=$?
wait-port-open
say the modem's own answers, through the daemon
send AT+CSCS=?\r
expect AT+CSCS=?\r\r\n+CSCS: ("IRA","GSM","UCS2")\r\n\r\nOK\r\n
send AT+CSCS="UCS2"\r
expect AT+CSCS="UCS2"\r\r\nOK\r\n
send AT+CSCS?\r
expect AT+CSCS?\r\r\n+CSCS: "UCS2"\r\n\r\nOK\r\n
send AT+GCAP\r
expect AT+GCAP\r\r\n+GCAP: +CGSM,+FCLASS,+DS\r\n\r\nOK\r\n
say unknown commands, plain and with extended errors
send AT+FOO\r
expect AT+FOO\r\r\nERROR\r\n
send AT+CMEE=2\r
expect AT+CMEE=2\r\r\nOK\r\n
send AT+FOO\r
expect AT+FOO\r\r\n+CME ERROR: operation not supported\r\n
say a client that writes one byte at a time reaches only the modem: it knows the IMEI too
type AT+CGSN\r
expect AT+CGSN\r\r\n354000000000025\r\n\r\nOK\r\n
type AT+CGMM\r
expect AT+CGMM\r\r\nQM-T1\r\n\r\nOK\r\n
say the scenario and the sandbox's table took effect at start
send AT+CPIN?\r
expect AT+CPIN?\r\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n
send AT+CSQ\r
expect AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n
send AT+XTEST\r
expect AT+XTEST\r\r\none\r\ntwo\r\n\r\nOK\r\n
say overrides from the control socket
sim modem-fail +CSQ cme 30
send AT+CSQ\r
expect AT+CSQ\r\r\n+CME ERROR: no network service\r\n
sim modem-delay +CGMI 300
send AT+CGMI;+CGMR\r
expect AT+CGMI;+CGMR\r\r\nVND\r\n\r\nV5200XXKJ2\r\n\r\nOK\r\n
say a late answer holds back the lines behind it, each echoed just before its answer
send AT+CGMI\rAT+CSCS?\r
expect AT+CGMI\r\r\nVND\r\n\r\nOK\r\nAT+CSCS?\r\r\n+CSCS: "UCS2"\r\n\r\nOK\r\n
sim modem-clear
send AT+CSQ\r
expect AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n
say numeric results and no echo
send ATE0V0\r
expect ATE0V0\r0\r
send AT+FOO\r
expect +CME ERROR: operation not supported\r\n
send AT&F\r
expect \r\nOK\r\n
say the phonebook and the messages come from the sandbox's files
send AT+CPBR=1,3\r
expect AT+CPBR=1,3\r\r\n+CPBR: 1,"+15550100",145,"Alice Example"\r\n+CPBR: 2,"5550101",129,"Bob Example"\r\n+CPBR: 3,"*99#",129,"Dial-up"\r\n\r\nOK\r\n
send AT+CMGF=1\r
expect AT+CMGF=1\r\r\nOK\r\n
send AT+CMGR=2\r
expect AT+CMGR=2\r\r\n+CMGR: "REC UNREAD","+15550101",,"24/01/03,11:30:00+00"\r\nYour data plan is ready\r\n\r\nOK\r\n
say a call only the radio reports: status shows it, and the network can end it
sim event dun 1
wait-sim dun=on
wait-file radio.log oem broadcast "broadcast -a android.net.action.DUN_CONNECTED"
say ATZ goes to the modem now (its echo), not to the daemon
send ATZ\r
expect ATZ\r\r\nOK\r\n
sim modem-hangup
expect \r\nNO CARRIER\r\n
wait-sim dun=off
wait-file radio.log event 11004 [0]
wait-file radio.log oem broadcast "broadcast -a android.net.action.DUN_DISCONNECTED"
SESSION
finish "$status"
