#!/bin/sh
# Makes the seed corpora of the Kavo3Home fuzz targets in corpus/ beside this script, from
# packages made here by tar and md5sum, a partition table made by kavo-pitgen and a one-click
# library made by kavo-oneclick. The seeds are kept in the tree; run this again only to renew
# them.
# Usage: make_seeds.sh KAVO_PITGEN KAVO_ONECLICK
set -eu
pitgen=$1 oneclick=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kavo-seeds.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
corpus=$here/corpus
rm -rf "$corpus"
mkdir -p "$corpus/kavo3home_package" "$corpus/kavo3home_trailer" "$corpus/kavo3home_pit" \
    "$corpus/kavo3home_session"

# Members: small, so that the fuzzer can reach every header.
head -c 1000 /dev/zero | tr '\0' 'k' >zImage
head -c 200 /dev/zero | tr '\0' 's' >system.img
: >empty.img
head -c 300 /dev/zero | tr '\0' 'm' >modem.bin
tar --format=ustar -b1 -cf fw.tar zImage system.img
tar --format=gnu -b1 -cf three.tar zImage empty.img system.img
cp fw.tar image.tar && md5sum image.tar >>image.tar && cp image.tar image.tar.md5
cp fw.tar 'Färmware.tar' && md5sum 'Färmware.tar' >>'Färmware.tar'
cp fw.tar renamed.tar && md5sum renamed.tar >>renamed.tar

# Package seeds: the first byte picks the name the target gives the file (see package_fuzz.cpp).
pkg() { { printf "$1"; cat "$2"; } >"$corpus/kavo3home_package/$3"; }
pkg '\000' fw.tar tar-ustar
pkg '\000' three.tar tar-gnu-empty-member
pkg '\001' modem.bin raw
pkg '\002' image.tar md5
pkg '\003' 'Färmware.tar' md5-non-ascii-name
pkg '\006' renamed.tar md5-renamed
pkg '\005' modem.bin raw-long-name

# Partition tables.
cat >pit.txt <<'PIT'
header 0x12349876
count 4
entry kind=0 type=2 id=6 attr=0 page=0 partition=KERNEL file=zImage
entry kind=0 type=1 id=20 attr=0 page=4096 partition=FACTORYFS file=system.img
entry kind=1 type=2 id=1 partition=BOOT file=boot.bin
entry kind=0 type=2 id=9 partition=MODEM file=modem.bin
PIT
"$pitgen" pit.txt fw.pit
cp fw.pit "$corpus/kavo3home_pit/table"
printf 'header 1\ncount 9\nentry kind=0 type=0 id=3 attr=1 page=2048 partition=BOOT file=BOOT.IMG\n' \
    | "$pitgen" - short.pit
cp short.pit "$corpus/kavo3home_pit/count-past-entries"

# One-click libraries: a stand-in library file with packages of each kind and the table.
head -c 700 /dev/zero | tr '\0' 'L' >library.so
"$oneclick" --library library.so --output oneclick.so --slot0 fw.tar --slot1 modem.bin \
    --slot2 image.tar.md5 --pit fw.pit
cp oneclick.so "$corpus/kavo3home_trailer/three-slots"
"$oneclick" --library library.so --output oneclick-tar.so --slot0 three.tar
cp oneclick-tar.so "$corpus/kavo3home_trailer/tar-only"

# Session: the package's length, the package, then the phone's answers for a run that flashes
# both members (see session_fuzz.cpp).
python3 - "$corpus/kavo3home_session" fw.tar fw.pit <<'PY'
import struct, sys
out, tar, pit = sys.argv[1], open(sys.argv[2], 'rb').read(), open(sys.argv[3], 'rb').read()
def r(echo, result=0):
    return struct.pack('<Ii', echo, result)
def run(table, groups, end=1):
    a = b'KVOK' + r(100) + r(100)
    a += r(101, len(table)) + table + r(101)
    for _ in range(groups):
        a += r(102) + r(102) + r(0) + r(102)
    return a + r(103) * end
def seed(name, answer, flags=0):
    open(out + '/' + name, 'wb').write(struct.pack('<BH', flags, len(tar)) + tar + answer)
seed('flash-ok', run(pit, 2))
seed('flash-ok-second-end-request', run(pit, 2, end=2), flags=1)
seed('flash-ok-raw-slot', run(pit, 3), flags=2)
seed('init-refused', b'KVOK' + r(0xFFFFFFFF) + run(pit, 2)[12:])
seed('silent-after-table', run(pit, 0, end=0))
seed('second-end-request-refused', run(pit, 2) + r(0xFFFFFFFF), flags=1)
seed('refused-handshake', b'KVNO')
PY
echo "seeds written to $corpus"
