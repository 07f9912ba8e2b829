#!/usr/bin/env bash
# Call data through the daemon to a peer of the user's: the modem's pty (ROOT/modem-data), with
# a text line both ways and 64 KiB of every byte value each way, and a command run for the call,
# whose end ends the call (NO CARRIER).
set -euo pipefail
: "${BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

start_phone --modem-data pty
want=$(perl -e 'print map { chr(($_ * 7 + int($_ / 256)) & 0xff) } 0 .. 65535' | md5sum | cut -c1-32)

# The peer on the pty: answers one line, then the digest of the next 65536 bytes, then sends
# 65536 bytes of the test pattern.
exec 3<>"$ROOT/modem-data"
(
    IFS= read -r -u 3 line
    printf 'peer: %s\n' "$line" >&3
    sum=$(head -c 65536 <&3 | md5sum | cut -c1-32)
    printf 'md5: %s\n' "$sum" >&3
    perl -e 'print map { chr(($_ * 131 + ($_ >> 8) * 7 + 3) & 0xff) } 0 .. 65535' >&3
) &
peer=$!
exec 3>&-

status=0
timeout 60 "$PC" --root "$ROOT" --timeout 10000 <<SESSION || status=$?
wait-port-open
say a call whose data goes to the peer on the modem's pty
send ATD*99#\r
expect ATD*99#\r\r\nCONNECT\r\n
send hello\n
expect peer: hello\n
sim modem-reset-stats
send-data 65536
modem-got-data
expect md5: $want\n
expect-pattern 65536
send +++
expect \r\nOK\r\n
send ATH\r
expect ATH\r\r\nOK\r\n
say a command for each call: its end ends the call
sim modem-data-command IFS= read -r line; printf 'command: %s\\\\n' "\$line"
sim modem-data command
send ATD*99#\r
expect ATD*99#\r\r\nCONNECT\r\n
send ping\n
expect command: ping\n\r\nNO CARRIER\r\n
wait-sim modem-state=command
SESSION
wait "$peer" || status=1
finish "$status"
