#!/usr/bin/env bash
# Demo of portmuxd on a simulated phone: starts phone-sim (with the daemon) in a fresh sandbox
# and runs a short scripted PC session through the PC end of the USB cable, printing the
# transcript. Exit status 0 only if every step checked out.
#
#   scripts/demo-phone.sh            (uses the build in build/default; BUILD_DIR=... to change)
#   PHONE_SIM_ARGS="--prop ril.sw_ver=M1.WXYZ --unset-prop ro.product.model" scripts/demo-phone.sh
#                                    (further phone-sim options, split at blanks)
#   FIRMWARE_DIR=DIR scripts/demo-phone.sh
#                                    (the whole phone life: after AT+QRX? the phone is in download
#                                    mode and the firmware set that `demo-flash.sh --prepare DIR`
#                                    made is flashed to it and checked; without it the session
#                                    leaves download mode from the control socket)
#   WINDOWS_BUILD=DIR WINEPREFIX=PREFIX FIRMWARE_DIR=DIR scripts/demo-phone.sh
#                                    (the same life with the Windows tool: the phone publishes its
#                                    download port in PREFIX too, and DIR's kavo-flash.exe flashes
#                                    it under Wine; a wineserver of PREFIX must keep running, as
#                                    the registry's serial-port map lasts only as long as it)
#
# The expected replies are derived from the sandbox phone-sim made (properties, version files,
# the radio side's encrypted identity files), the way the daemon reads them.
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

# Time scale 10 unless PORTMUXD_TIME_SCALE says otherwise: the daemon's own waits (port polling,
# first status report) pass that many times faster.
read -r -a sim_args <<<"${PHONE_SIM_ARGS:-}"
FIRMWARE_DIR=${FIRMWARE_DIR:-}
sim_args+=(--download-mode)
[[ -z $FIRMWARE_DIR ]] || sim_args+=(--download-pit "$FIRMWARE_DIR/fw/phone.pit")
[[ -z ${WINDOWS_BUILD:-} || -z ${WINEPREFIX:-} ]] || sim_args+=(--download-wine-prefix "$WINEPREFIX")
"$SIM" --root "$ROOT" --no-stdin --time-scale "${PORTMUXD_TIME_SCALE:-10}" "${sim_args[@]}" \
    >"$ROOT.sim.out" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do
    "$SIM" --ctl "$ROOT" status >/dev/null 2>&1 && break
    kill -0 "$SIM_PID" 2>/dev/null || { cat "$ROOT.sim.out"; exit 1; }
    sleep 0.1
done
sed -n '/^phone-sim:/p' "$ROOT.sim.out"

# The replies the daemon must give, derived from what phone-sim put into the sandbox the way the
# daemon reads it. Values are kept as hex strings (any byte survives) and handed to phone-pc as
# \xNN escapes.
hex() { od -An -v -tx1 | tr -d ' \n'; }
lit() { printf '%s' "$1" | hex; }
pcesc() { printf '%s' "$1" | sed 's/../\\x&/g'; }
# C text: up to the first zero byte.
cut0() {
    local h=$1 i
    for ((i = 0; i < ${#h}; i += 2)); do
        [[ ${h:i:2} == 00 ]] && { printf '%s' "${h:0:i}"; return; }
    done
    printf '%s' "$h"
}
drop_lf() { local h=$1; [[ ${h: -2} == 0a ]] && h=${h:0:${#h}-2}; printf '%s' "$h"; }
# A property is the file's exact content (a missing file: unset), at most 91 characters.
prop() { local f=$ROOT/properties/$1; [[ -f $f ]] || return 0; cut0 "$(head -c 91 "$f" | hex)"; }
# A version text file: one read of at most 255 bytes, one final line feed dropped; status 1
# when the file is missing.
text_file() {
    [[ -f $ROOT$1 ]] || return 1
    cut0 "$(drop_lf "$(head -c 255 "$ROOT$1" | hex)")"
}
# A radio file: AES-128-CBC with the key and IV files (first 16 bytes, zero-filled), its first
# 32 bytes decrypted; a short last block is the remaining bytes followed by zeros, and only as
# many bytes as the file had come out.
radio_file() {
    local dir=$ROOT/data/misc/radio f=$ROOT/data/misc/radio/$1 key iv n
    [[ -f $f ]] || return 0
    key=$( ([[ -f $dir/mgzc ]] && head -c 16 "$dir/mgzc"; head -c 16 /dev/zero) | head -c 16 | hex)
    iv=$( ([[ -f $dir/dakl ]] && head -c 16 "$dir/dakl"; head -c 16 /dev/zero) | head -c 16 | hex)
    n=$(head -c 32 "$f" | wc -c)
    [[ $n -gt 0 ]] || return 0
    { head -c 32 "$f"; head -c $(((16 - n % 16) % 16)) /dev/zero; } |
        openssl enc -d -aes-128-cbc -nopad -K "$key" -iv "$iv" | head -c "$n" | hex
}
# The 4 characters after the first "." (none without a dot).
dot_suffix() {
    local h=$1 i
    for ((i = 0; i < ${#h}; i += 2)); do
        [[ ${h:i:2} == 2e ]] && { printf '%s' "${h:i+2:8}"; return; }
    done
    return 0
}
has_dot() {
    local i
    for ((i = 0; i < ${#1}; i += 2)); do [[ ${1:i:2} == 2e ]] && return 0; done
    return 1
}

CRLF=0d0a
SLASH=$(lit /)
model=$(prop ro.product.model)
pda=$(prop ro.build.PDA)
phone_ver=$(prop ril.sw_ver)
csc=$(drop_lf "$(prop ril.official_cscver)")
if contents=$(text_file /system/CONTENTS_VND.txt); then :; else contents=$pda; fi
version=$pda$SLASH$csc$SLASH$phone_ver$SLASH$contents
if hidden=$(text_file /system/.configure.txt); then :; else hidden=$version; fi
product=$(prop ril.product_code)
[[ -n $product && $product != "$(lit 'Not Active')" ]] || product=$(lit XXXXXXXXXXXXXX)
gmm=${model:-$CRLF$(lit QM-V5200)$CRLF}
imei=$(radio_file ahrh)
pn=$(radio_file dlnk)

# The connection report.
if [[ -z $phone_ver ]]; then
    report=$(lit BUSY)
else
    report=
    [[ -n $model ]] && report=$(lit 'MN(')$model$(lit ');')
    model_part=${model:0:18}
    pda_suffix=$(dot_suffix "$pda")
    modem_suffix=$(dot_suffix "$phone_ver")
    pdaver='' modemver=''
    has_dot "$pda" && pdaver=$model_part$pda_suffix
    has_dot "$phone_ver" && modemver=$model_part$modem_suffix
    if [[ -n $pdaver && -n $modemver ]]; then
        u=$(lit _)
        report+=$(lit 'VER(')$pdaver$SLASH$pdaver$SLASH$modemver$SLASH$pdaver$(lit ');')
        report+=$(lit 'HIDVER(')$pdaver$u$pda_suffix$SLASH$pdaver$u$pda_suffix$SLASH
        report+=$modemver$u$modem_suffix$SLASH$pdaver$u$pda_suffix$(lit ');')
    else
        report+=$(lit 'VER(')$version$(lit ');')$(lit 'HIDVER(')$hidden$(lit ');')
    fi
    menu=$ROOT/sys/devices/platform/android_usb/UsbMenuSel
    if [[ ! -f $menu ]]; then
        con=AT,MTP
    elif [[ $(cut0 "$(head -c 29 "$menu" | hex)") == *"$(lit ADB)"* ]]; then
        con=DEBUG
    elif [[ $(prop EXTERNAL_STORAGE_STATE_SD) == "$(lit mounted)" ]]; then
        con=AT,MTP,MTP
    elif [[ $(prop EXTERNAL_STORAGE_STATE) == "$(lit mounted)" ]]; then
        con=AT,MTP
    else
        con=AT
    fi
    report+=$(lit 'PRD(')$product$(lit ');SN();IMEI(')$(cut0 "$imei")$(lit ');PN(')
    report+=$(cut0 "$pn")$(lit ");CON($con);LOCK(FALSE);SDP(CACHE)")$CRLF$(lit '#OK#')$CRLF
fi

CATEGORIES=Device,Calendar,Contents,Phonebook,Memo,Message
CATEGORIES+=,Phonebook_com.android.exchange,Phonebook_com.google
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
say AT+GMM: a device-manager query, the phone's model (property ro.product.model)
send AT+GMM\r
expect AT+GMM\r$(pcesc "$gmm")\r\nOK\r\n
say AT+SWVER: the software version, PDA/CSC/phone/contents (three properties, one file)
send AT+SWVER\r
expect AT+SWVER\r\r\n+SWVER:\s$(pcesc "$version")\r\nOK\r\n
say AT+IMEINUM and AT+CGSN: the identity, decrypted from the radio side's protected file
send AT+IMEINUM\r
expect AT+IMEINUM\r\r\n+IMEINUM:\s$(pcesc "$imei")\r\nOK\r\n
send AT+CGSN\r
expect AT+CGSN\r$(pcesc "$imei")\r\nOK\r\n
say AT+PRODUCTCODE: the product code (property ril.product_code)
send AT+PRODUCTCODE\r
expect AT+PRODUCTCODE\r\r\n+PRODUCTCODE:\s$(pcesc "$product")\r\nOK\r\n
say AT+DEVCONINFO: the connection report for the PC suite, after the PC-suite start broadcasts
send AT+DEVCONINFO\r
expect AT+DEVCONINFO\r+DEVCONINFO:\s$(pcesc "$report")\r\nOK\r\n
wait-file radio.log oem broadcast "broadcast -a com.intent.action.TORU_WSSERVICE_START"
wait-file radio.log oem broadcast "broadcast -a com.intent.action.TORU_APP_START"
say AT+PROF=?: the device profile categories
send AT+PROF=?\r
expect AT+PROF=?\r+PROF:$CATEGORIES\r\nOK\r\n\r\nOK\r\n
say AT+PROF="Device" then AT+PROF=CONTINUE: the Device profile in length-prefixed chunks
fetch-profile Device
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
say AT+QRX?: restart into download mode; no reply, the phone comes back in download mode
send AT+QRX?\r
wait-file sys/power/state on
wait-line reboot-requests download
expect-nothing
wait-sim mode=download
SESSION
if [[ $status -eq 0 && -n $FIRMWARE_DIR ]]; then
    echo
    echo "== the PC flashes the phone in download mode"
    scripts/demo-flash.sh --phone "$ROOT" --firmware "$FIRMWARE_DIR" "$BUILD_DIR" || status=$?
elif [[ $status -eq 0 ]]; then
    echo
    echo "== nobody flashes: the phone leaves download mode"
    "$SIM" --ctl "$ROOT" download-leave || status=1
fi
if [[ $status -eq 0 ]]; then
    # The phone restarts normally: the cable's port comes back, a new pty behind ROOT/pc-tty.
    for _ in $(seq 100); do
        "$SIM" --ctl "$ROOT" status 2>/dev/null | grep -qw mode=normal && break
        sleep 0.1
    done
    timeout 60 "$PC" --root "$ROOT" --timeout 10000 <<SESSION || status=$?
say the phone restarted normally; the restarted daemon answers on the PC's port again
wait-sim mode=normal
wait-sim restarts=2
wait-port-open 2
send ATZ\r
expect \r\nOK\r\n
SESSION
fi

echo
echo "radio journal (what the phone's radio side received):"
sed 's/^/    /' "$ROOT/radio.log"

# A sanitizer build reports faults on the programs' standard error (the daemon's, across its
# restarts, and the PC-sync peer's go to ROOT/*.out), some only when the program ends (leaks,
# thread leaks), and ends a program with its own status: the phone is stopped first, then its
# programs' output and ends are read. A fault there fails the demo even when every reply was right.
"$SIM" --ctl "$ROOT" quit >/dev/null 2>&1 || true
sim_status=0
for _ in $(seq 150); do kill -0 "$SIM_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$SIM_PID" 2>/dev/null; then
    kill -KILL "$SIM_PID" 2>/dev/null || true
fi
wait "$SIM_PID" 2>/dev/null || sim_status=$?
SIM_PID=
reports=$(grep -E -h 'Sanitizer:|runtime error:' "$ROOT"/*.out "$ROOT"/download/*.out "$ROOT.sim.out" \
    2>/dev/null || true)
ends=$(grep -E '^(portmuxd|hubzynex): exited 66$' "$ROOT/phonesim.log" 2>/dev/null || true)
[[ -n $ends ]] && reports+=$'\n'"$ends"
[[ $sim_status -eq 66 ]] && reports+=$'\n'"phone-sim: exited 66"
if [[ -n $reports ]]; then
    echo
    echo "sanitizer reports from the phone's programs (in full in $ROOT/*.out):"
    printf '%s\n' "$reports" | sed 's/^/    /'
    status=1
fi
if [[ $status -eq 0 ]]; then
    echo "demo: everything checked out"
else
    echo "demo: FAILED (sandbox kept in $ROOT)"
    KEEP=1
fi
exit $status
