#!/bin/sh
# Checks that libkavo3home.so keeps its thread-local data in the static TLS block: no dynamic
# TLS relocation (module id or offset for __tls_get_addr).
# usage: so_static_tls_test.sh LIBRARY
set -eu
library=$1
dynamic=$(readelf -rW "$library" | grep -E 'R_X86_64_DTPMOD64|R_X86_64_DTPOFF64|R_AARCH64_TLS_DTPMOD|R_AARCH64_TLS_DTPREL|R_386_TLS_DTPMOD32' || true)
if [ -n "$dynamic" ]; then
    echo "dynamic TLS relocations in $library:"
    echo "$dynamic"
    exit 1
fi
echo "thread-local data in the static TLS block"
