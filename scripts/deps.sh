#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, only those missing.
# Non-interactive; needs root (or sudo) when something is missing.
#
# Besides the machine's own architecture it needs three foreign ones:
#   i386   for 32-bit Wine (wine32), which runs the 32-bit Kavo3Home.dll and its hosts
#   armhf  and arm64 for the libraries portmuxd's ARM cross builds link (OpenSSL, GoogleTest,
#          and for the device build liblog and the libcutils headers); qemu-user runs those
#          programs.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libcli11-dev
    openssl socat stress-ng tar libarchive-tools coreutils procps python3 perl
    gammu gnokii-cli ppp wvdial
    mingw-w64 wine wine64 wine32:i386
    clang libclang-rt-14-dev clang-format
    qemu-user
    g++-arm-linux-gnueabihf libssl-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
    g++-aarch64-linux-gnu libssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
    libc6:armhf libstdc++6:armhf libc6:arm64 libstdc++6:arm64
    android-liblog-dev android-liblog-dev:armhf android-libcutils-dev android-libcutils-dev:armhf
)
foreign=(i386 armhf arm64)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

added=0
for a in "${foreign[@]}"; do
    if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
        echo "deps: adding architecture $a"
        $SUDO dpkg --add-architecture "$a"
        added=1
    fi
done

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -eq 0 ] && [ $added -eq 0 ]; then
    exit 0
fi

echo "deps: installing ${missing[*]}"
$SUDO apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
