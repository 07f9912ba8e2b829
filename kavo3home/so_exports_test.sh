#!/bin/sh
# Checks that libkavo3home.so exposes exactly the eight download exports and the message-window
# functions declared in kavo3home_window.h, and nothing else.
# usage: so_exports_test.sh LIBRARY WINDOW_HEADER
set -eu
library=$1
header=$2
expected=$( (printf '%s\n' Kavo_Create Kavo_Init Kavo_SetOption Kavo_SetPitPath \
                Kavo_SetBinaryPath Kavo_StartDownload Kavo_EndDownload Kavo_Destroy
             grep -o 'KavoWnd_[A-Za-z]*(' "$header" | tr -d '(') | sort -u)
actual=$(nm -D --defined-only "$library" | awk 'NF == 3 { print $3 }' | sort -u)
if [ "$expected" != "$actual" ]; then
    echo "exported names differ from the expected list"
    echo "--- expected"
    echo "$expected"
    echo "--- actual"
    echo "$actual"
    exit 1
fi
echo "exports as expected: $(echo "$actual" | wc -l) names"
