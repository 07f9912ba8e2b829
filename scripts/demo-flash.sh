#!/usr/bin/env bash
# Flashing demo: a simulated phone in download mode (download-sim), a sample firmware set made
# with standard tools (an MD5-checked tar package, a raw image, a partition table from
# kavo-pitgen), written with kavo-flash; then every partition the phone received is compared
# with the package members byte for byte. Exit 0 only if everything checked out.
# Usage: scripts/demo-flash.sh [build-dir]      (default: build/default, built if needed)
set -euo pipefail
cd "$(dirname "$0")/.."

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

work=$(mktemp -d "${TMPDIR:-/tmp}/kavo-demo-flash.XXXXXX")
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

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

echo "== kavo-flash"
status=0
KAVO3HOME_SERIALCOMM="$work/map" timeout 50 "$flash" --library "$library" \
    --slot0 "$work/fw/firmware.tar.md5" --slot1 "$work/fw/modem.bin" \
    --pit "$work/fw/phone.pit" --repartition || status=$?
if [ "$status" -ne 0 ]; then
    echo "kavo-flash failed with exit code $status" >&2
    exit 1
fi
sim_status=0
wait "$sim_pid" || sim_status=$?
sim_pid=""
if [ "$sim_status" -ne 0 ]; then
    echo "download-sim reported a protocol violation (exit $sim_status):" >&2
    cat "$work/sim.err" >&2
    exit 1
fi

echo "== what the phone received"
failed=0
check() { # received-name original
    if cmp -s "$work/received/$1" "$2"; then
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
