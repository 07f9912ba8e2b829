#!/usr/bin/env bash
# The main job: one life of a simulated phone. Installs what is missing, builds, then
#   1. a PC suite talks to the phone in normal mode through portmuxd: identity and version
#      queries, the connection report, a profile download, a dial-up call with data both ways
#      verified, and AT+QRX?: the phone restarts into download mode;
#   2. the PC finds the phone's download port and flashes a sample firmware set (made with
#      standard tools: a tar.md5 package, a raw image, a partition table) with kavo-flash;
#      every partition the phone received is compared with the package members byte for byte;
#   3. the phone restarts normally and portmuxd answers on the PC's port again.
# Then the flashing on its own, against a download-mode phone started by hand (download-sim),
# and, when Wine and the Windows build (build/windows, built here) are there, the same life once
# more with kavo-flash.exe and Kavo3Home.dll under Wine: the phone's download port is a COM port
# of a Wine prefix (build-dir/demo-wineprefix), found through the registry's serial-port map
# (DEMO_WINDOWS_BUILD=build/windows-x86 for the 32-bit pair).
# Exit status 0 only if everything checked out.
#   scripts/demo.sh                  (installs, builds build/default and build/windows)
#   scripts/demo.sh --build-dir DIR  (an existing build tree, nothing installed or built)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
if [[ ${1:-} == --build-dir ]]; then
    build=$2
else
    scripts/deps.sh
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$(nproc)" >/dev/null
    # The Windows tool and DLL for the life under Wine (step 4), unless another build is named.
    if [[ -z ${DEMO_WINDOWS_BUILD:-} ]]; then
        cmake --preset windows >/dev/null
        cmake --build --preset windows -j "$(nproc)" >/dev/null
    fi
fi

firmware=$(mktemp -d "${TMPDIR:-/tmp}/phone-life.XXXXXX")
trap 'rm -rf "$firmware"' EXIT

status=0
echo "=== 1. the PC suite prepares a firmware set"
scripts/demo-flash.sh --prepare "$firmware" "$build" || status=1
echo
echo "=== 2. one phone life: normal mode, download mode and flashing, normal mode again"
if [[ $status -eq 0 ]]; then
    WINDOWS_BUILD= FIRMWARE_DIR=$firmware BUILD_DIR=$build scripts/demo-phone.sh || status=1
fi
echo
echo "=== 3. the flashing on its own: a phone started in download mode"
scripts/demo-flash.sh "$build" || status=1
echo
echo "=== 4. the same life with the Windows tool: kavo-flash.exe under Wine"
windows=${DEMO_WINDOWS_BUILD:-build/windows}
if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
    echo "not shown: Wine is not installed (scripts/deps.sh installs it)"
elif [[ ! -f $windows/tools/kavo-flash/kavo-flash.exe || ! -f $windows/kavo3home/Kavo3Home.dll ]]; then
    echo "not shown: $windows is not built (cmake --preset windows && cmake --build --preset windows)"
elif [[ $status -ne 0 ]]; then
    echo "not shown: an earlier step failed"
else
    prefix=$(realpath "$build")/demo-wineprefix
    # A prefix that another Wine installation made does not start: the installation's loaders
    # and servers, with their sizes and times, tell when to make it anew.
    wine_dir=$(dirname "$(realpath "$(command -v wine)")")
    stamp=$(for f in "$wine_dir"/{wine,wine64,wineserver,wineserver32,wineserver64} \
        /usr/lib/wine/{wine,wine64,wineserver,wineserver32,wineserver64}; do
        [[ -e $f ]] && stat -L -c '%n %s %Y' "$f"; done)
    if [[ -d $prefix && $(cat "$prefix/.demo-stamp" 2>/dev/null) != "$stamp" ]]; then
        WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
        rm -rf "$prefix"
    fi
    mkdir -p "$prefix"
    wine_log=$prefix/.demo-wine.log
    if [[ ! -f $prefix/system.reg ]]; then
        echo "making the Wine prefix $prefix (once)"
        WINEPREFIX=$prefix WINEDEBUG=-all wine wineboot -i >"$wine_log" 2>&1 || status=1
        WINEPREFIX=$prefix wineserver -w || true
    fi
    [[ -f $prefix/system.reg ]] || { cat "$wine_log"; status=1; }
    if [[ $status -eq 0 ]]; then
        printf '%s\n' "$stamp" >"$prefix/.demo-stamp"
        # The registry's serial-port map lasts as long as its server: one that stays for the
        # whole step. Wine's services start with the first program, with a file as output.
        WINEPREFIX=$prefix wineserver -p >/dev/null 2>&1
        WINEPREFIX=$prefix WINEDEBUG=-all wine reg delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' \
            /v '\Device\kvcdmdm0' /f >"$wine_log" 2>&1 || true
        WINEPREFIX=$prefix WINDOWS_BUILD=$windows FIRMWARE_DIR=$firmware BUILD_DIR=$build \
            scripts/demo-phone.sh || status=1
        WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
    fi
fi
echo
if [ $status -eq 0 ]; then echo "demo: all checks passed"; else echo "demo: FAILED"; fi
exit $status
