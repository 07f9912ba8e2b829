#!/usr/bin/env bash
# Builds the default preset and runs every benchmark of the project (each executable that the
# build puts under bench/ of the build tree), then prints one table of the ratios they measured
# against their peers in this same run: each benchmark interleaves its sides in rounds and
# prints a line "ratio: WHAT; min X median Y max Z over N rounds[; NOTE]" per ratio.
# Usage: scripts/bench.sh [NAME...]     (default: all benchmarks; NAME matches a program name)
#        BENCH_BUILD_DIR=DIR scripts/bench.sh   builds the default preset in DIR instead
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD_DIR:-build/default}
scripts/deps.sh
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

bench_root=$build/bench
mapfile -t benches < <(find "$bench_root" -type f -perm -u+x ! -path '*/CMakeFiles/*' \
    ! -name '*.so' ! -name '*.a' | sort)
if [ "$#" -gt 0 ]; then
    wanted=()
    for b in "${benches[@]}"; do
        for name in "$@"; do
            if [[ "$(basename "$b")" == *"$name"* ]]; then wanted+=("$b"); break; fi
        done
    done
    benches=("${wanted[@]}")
fi
if [ "${#benches[@]}" -eq 0 ]; then
    echo "bench: no benchmark programs under $bench_root" >&2
    exit 1
fi

logs=$(mktemp -d "${TMPDIR:-/tmp}/kavo-bench.XXXXXX")
trap 'rm -rf "$logs"' EXIT

failed=0
for b in "${benches[@]}"; do
    name=$(basename "$b")
    echo "=== $name"
    status=0
    # Every benchmark ends by itself; the limit only guards against a hung peer.
    timeout 900 "$b" >"$logs/$name.out" 2>"$logs/$name.err" || status=$?
    cat "$logs/$name.out"
    if [ "$status" -ne 0 ]; then
        echo "  (exit status $status)"
        sed 's/^/  stderr: /' "$logs/$name.err" | tail -n 5
        failed=1
    fi
done

echo
echo "=== ratios against the peers measured in this run (min / median / max over the rounds)"
row='%-20s  %-56s %8s %8s %8s %7s  %s\n'
# shellcheck disable=SC2059
printf "$row" "benchmark" "ratio" "min" "median" "max" "rounds" "note"
# shellcheck disable=SC2059
printf "$row" "--------------------" "$(printf '%.0s-' {1..56})" "--------" "--------" \
    "--------" "-------" "----"
ratio_re='^ratio: (.*); min ([^ ]+) median ([^ ]+) max ([^ ]+) over ([0-9]+) rounds(; (.*))?$'
for b in "${benches[@]}"; do
    name=$(basename "$b")
    found=0
    while IFS= read -r line; do
        if [[ "$line" =~ $ratio_re ]]; then
            # shellcheck disable=SC2059
            printf "$row" "$name" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" \
                "${BASH_REMATCH[3]}" "${BASH_REMATCH[4]}" "${BASH_REMATCH[5]}" \
                "${BASH_REMATCH[7]}"
            found=1
        fi
    done <"$logs/$name.out"
    if [ "$found" -eq 0 ]; then
        # shellcheck disable=SC2059
        printf "$row" "$name" "(no ratio printed)" "" "" "" "" ""
        failed=1
    fi
done
exit $failed
