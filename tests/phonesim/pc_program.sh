#!/usr/bin/env bash
# An unmodified PC program from Debian against the phone, through the daemon, pointed only at
# the PC end of the simulated cable (never at a serial port of this machine):
#   gammu    a phone manager identifies the phone (maker, model, firmware, IMEI)
#   gnokii   a second phone manager, whose AT driver probes the port and identifies the phone
#   chat     a dialer reaches CONNECT, escapes with +++ and hangs up with ATH
#   wvdial   a dialer initialises the modem, reaches CONNECT and exits without hanging up
#            (its PPP program is /bin/true here): the phone drops the call as on DTR loss
# Exit 77 (skipped) with a message when the program is not installed.
set -euo pipefail
: "${BUILD_DIR:?}"
program=${1:?usage: pc_program.sh gammu|gnokii|chat|wvdial}
need=$program
if ! command -v "$need" >/dev/null 2>&1; then
    echo "SKIPPED: $need is not installed (scripts/deps.sh installs it)"
    exit 77
fi
source "$(dirname "$0")/lib.sh"
start_phone --imei 354000000000033 --prop ro.product.model=QM-V5300 --prop ril.sw_ver=V5300XXKL1
port=$ROOT/pc-tty
status=0
expect_in() { # FILE TEXT...: each text is in the program's output
    local f=$1 t
    shift
    for t in "$@"; do
        grep -qF -- "$t" "$f" || { echo "   FAILED: no \"$t\" in the output"; status=1; }
    done
}
wait_sim() { # WORD: `status` shows it (bounded)
    for _ in $(seq 200); do
        "$SIM" --ctl "$ROOT" status | grep -qw -- "$1" && return 0
        sleep 0.05
    done
    echo "   FAILED: status never showed $1: $("$SIM" --ctl "$ROOT" status)"
    status=1
}
out=$ROOT.out.txt
export HOME=$ROOT # the programs' own caches and logs stay in the sandbox

case $program in
gammu)
    printf '[gammu]\ndevice = %s\nconnection = at\n' "$port" >"$ROOT.gammurc"
    timeout 60 gammu -c "$ROOT.gammurc" identify >"$out" 2>&1 || status=$?
    cat "$out"
    expect_in "$out" "Manufacturer         : VND" "QM-V5300" "Firmware             : V5300XXKL1" \
        "IMEI                 : 354000000000033"
    ;;
gnokii)
    # gnokii keeps only a short port name: the pty itself, as phone-sim's status names it.
    pty=$("$SIM" --ctl "$ROOT" status | tr ' ' '\n' | sed -n 's/^pc=//p')
    printf '[global]\nport = %s\nmodel = AT\nconnection = serial\n' "$pty" >"$ROOT.gnokiirc"
    timeout 60 gnokii --config "$ROOT.gnokiirc" --identify >"$out" 2>&1 || status=$?
    cat "$out"
    expect_in "$out" "IMEI         : 354000000000033" "Manufacturer : VND" \
        "Model        : QM-V5300" "Revision     : V5300XXKL1"
    ;;
chat)
    exec 3<>"$port"
    timeout 60 chat -v -s -t 10 ABORT ERROR ABORT 'NO CARRIER' '' AT OK 'ATD*99#' CONNECT \
        '\d+++\c' OK ATH OK <&3 >&3 2>"$out" || status=$?
    exec 3>&-
    cat "$out"
    expect_in "$out" "CONNECT" "got it"
    wait_sim modem-state=command
    grep -q 'call ended' "$ROOT/modem.log" || { echo "   FAILED: the call did not end"; status=1; }
    grep -q 'radio: event 11004 \[0\]' "$ROOT/radio.log" || { echo "   FAILED: no call-ended event"; status=1; }
    ;;
wvdial)
    cat >"$ROOT.wvdial.conf" <<CONF
[Dialer Defaults]
Modem = $port
Baud = 115200
Init1 = ATZ
Init2 = ATQ0 V1 E1 S0=0 &C1 &D2 +FCLASS=0
Init3 = AT+CGDCONT=1,"IP","internet"
Phone = *99#
Username = user
Password = pass
Stupid Mode = 1
Auto Reconnect = off
PPPD Path = /bin/true
CONF
    timeout 60 wvdial --config "$ROOT.wvdial.conf" >"$out" 2>&1 || true
    cat "$out"
    expect_in "$out" "Modem initialized." "CONNECT"
    wait_sim pc-open=0
    wait_sim modem-state=command
    grep -q 'DTR dropped (&D2)' "$ROOT/modem.log" || { echo "   FAILED: no DTR drop"; status=1; }
    ;;
*)
    echo "unknown program $program"
    exit 2
    ;;
esac
finish "$status"
