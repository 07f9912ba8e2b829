#!/usr/bin/env bash
# Flashing demo: a simulated phone in download mode (download-sim), a sample firmware set made
# with standard tools (an MD5-checked tar package, a raw image, a partition table from
# kavo-pitgen), written with kavo-flash; then every partition the phone received is compared
# with the package members byte for byte. Exit 0 only if everything checked out.
# Usage: scripts/demo-flash.sh [build-dir]      (default: build/default, built if needed)
#        scripts/demo-flash.sh --prepare DIR [build-dir]
#            only make the sample firmware set, in DIR/fw (the partition table is DIR/fw/phone.pit)
#        scripts/demo-flash.sh --phone ROOT --firmware DIR [build-dir]
#            flash the firmware set in DIR/fw to the phone-sim at ROOT, which is in download mode
#            (its port in the serial-port map ROOT/SERIALCOMM, what it receives in
#            ROOT/download/received), and check it as above; with WINDOWS_BUILD=DIR (and
#            WINEPREFIX, the prefix the phone publishes its port in, with a wineserver running)
#            the tool is DIR's kavo-flash.exe with its Kavo3Home.dll under Wine, which finds the
#            port in the prefix's registry map
set -euo pipefail
cd "$(dirname "$0")/.."

mode=standalone phone_root= firmware=
case ${1:-} in
--prepare) mode=prepare firmware=$2; shift 2 ;;
--phone)
    [[ ${3:-} == --firmware ]] || { echo "usage: $0 --phone ROOT --firmware DIR [build-dir]" >&2; exit 2; }
    mode=phone phone_root=$2 firmware=$4
    shift 4
    ;;
esac
build=${1:-build/default}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset default -B "$build" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target kavo-flash kavo3home download-sim kavo-pitgen \
    >/dev/null

flash="$build/tools/kavo-flash/kavo-flash"
sim="$build/simulators/download/download-sim"
pitgen="$build/tools/pitgen/kavo-pitgen"
library="$build/kavo3home/libkavo3home.so"

if [ "$mode" = standalone ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/kavo-demo-flash.XXXXXX")
else
    work=$firmware
fi
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    [ "$mode" != standalone ] || rm -rf "$work"
}
trap cleanup EXIT

make_firmware() {
echo "== sample firmware in $work"
mkdir -p "$work/fw" "$work/map" "$work/received"
(
    cd "$work/fw"
    head -c $((3 * 1024 * 1024)) /dev/urandom >boot.img
    head -c $((5 * 1024 * 1024 + 4321)) /dev/urandom >system.img
    head -c 777777 /dev/urandom >modem.bin
    tar --format=ustar -cf firmware.tar boot.img system.img
    md5sum firmware.tar >firmware.tar.md5sum
    cat firmware.tar firmware.tar.md5sum >firmware.tar.md5
    cat >phone.pit.txt <<'PIT'
# kind 0 entries take the package's files by name; type 1 = 30 MiB transfer groups
entry kind=0 type=1 id=1 attr=0 page=0 partition=BOOT file=boot.img
entry kind=0 type=1 id=2 attr=0 page=0 partition=SYSTEM file=system.img
entry kind=1 type=1 id=3 attr=0 page=0 partition=EFS file=efs.img
PIT
)
"$pitgen" "$work/fw/phone.pit.txt" "$work/fw/phone.pit"
"$flash" list "$work/fw/firmware.tar.md5"
"$flash" pit "$work/fw/phone.pit"
}

if [ "$mode" = prepare ]; then
    make_firmware
    exit 0
fi
if [ "$mode" = phone ]; then
    map=$phone_root/SERIALCOMM
    received=$phone_root/download/received
    echo "== the phone in download mode: its port in $map"
    ls "$map"
    if [ -n "${WINDOWS_BUILD:-}" ] && [ -n "${WINEPREFIX:-}" ]; then
        # The same port as Wine shows it: a COM link in the prefix (the registry value follows).
        for entry in "$map"/*kvcdmdm*; do
            [ -f "$entry" ] || continue
            com=$(tr -d '\n' <"$entry" | tr 'A-Z' 'a-z')
            echo "and in Wine: $WINEPREFIX/dosdevices/$com -> $(readlink "$WINEPREFIX/dosdevices/$com")"
        done
    fi
else
make_firmware
map=$work/map
received=$work/received
echo "== the phone in download mode"
"$sim" --publish --com 5 --map-dir "$work/map" --pit "$work/fw/phone.pit" \
    --out-dir "$work/received" --timeout-ms 50000 --quiet >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do
    [ -s "$work/sim.out" ] && break
    sleep 0.1
done
if [ ! -s "$work/sim.out" ]; then
    echo "download-sim did not start:" >&2
    cat "$work/sim.err" >&2
    exit 1
fi
echo "download-sim plays the phone on $(head -n1 "$work/sim.out"), listed as COM5"
fi

status=0
if [ "$mode" = phone ] && [ -n "${WINDOWS_BUILD:-}" ] && [ -n "${WINEPREFIX:-}" ]; then
    # Wine's drive Z: is the root.
    winpath() { printf 'Z:%s' "$(realpath "$1")" | tr / '\\'; }
    echo "== kavo-flash.exe of $WINDOWS_BUILD under Wine: the port from the registry's map"
    # Its output goes through a file: a Wine service started on the way would keep a pipe open.
    WINEDEBUG=-all timeout 120 wine "$WINDOWS_BUILD/tools/kavo-flash/kavo-flash.exe" \
        --library "$(winpath "$WINDOWS_BUILD/kavo3home/Kavo3Home.dll")" \
        --slot0 "$(winpath "$work/fw/firmware.tar.md5")" --slot1 "$(winpath "$work/fw/modem.bin")" \
        --pit "$(winpath "$work/fw/phone.pit")" --repartition >"$work/flash.out" 2>&1 || status=$?
    tr -d '\r' <"$work/flash.out"
else
    echo "== kavo-flash"
    KAVO3HOME_SERIALCOMM="$map" timeout 50 "$flash" --library "$library" \
        --slot0 "$work/fw/firmware.tar.md5" --slot1 "$work/fw/modem.bin" \
        --pit "$work/fw/phone.pit" --repartition || status=$?
fi
if [ "$status" -ne 0 ]; then
    echo "kavo-flash failed with exit code $status" >&2
    exit 1
fi
if [ "$mode" = phone ]; then
    # The phone's download-mode program writes its summary when its session is over.
    summary=$phone_root/download/download.summary
    for _ in $(seq 100); do
        grep -q '^exit-status ' "$summary" 2>/dev/null && break
        sleep 0.1
    done
    if ! grep -qx 'exit-status 0' "$summary" 2>/dev/null; then
        echo "the phone's download mode reported a protocol violation:" >&2
        cat "$summary" "$phone_root/download/download-sim.out" >&2 || true
        exit 1
    fi
else
sim_status=0
wait "$sim_pid" || sim_status=$?
sim_pid=""
if [ "$sim_status" -ne 0 ]; then
    echo "download-sim reported a protocol violation (exit $sim_status):" >&2
    cat "$work/sim.err" >&2
    exit 1
fi
fi

echo "== what the phone received"
failed=0
check() { # received-name original
    if cmp -s "$received/$1" "$2"; then
        printf '  %-14s %10d bytes  identical to %s\n' "$1" "$(stat -c %s "$2")" "${2##*/}"
    else
        printf '  %-14s DIFFERS from %s\n' "$1" "${2##*/}"
        failed=1
    fi
}
check BOOT "$work/fw/boot.img"
check SYSTEM "$work/fw/system.img"
check direct-0 "$work/fw/modem.bin"
check uploaded.pit "$work/fw/phone.pit"
if [ "$failed" -ne 0 ]; then
    echo "demo-flash: FAILED" >&2
    exit 1
fi
echo "demo-flash: every partition checked out"
