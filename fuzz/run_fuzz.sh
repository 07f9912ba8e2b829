#!/bin/sh
# Runs one libFuzzer target for a bounded time on a scratch copy of its seed corpus and its
# regression cases (the tree is never written), then prints the target's figures.
# Usage: run_fuzz.sh TARGET SEED_DIR REGRESSION_DIR SECONDS
# A crash, leak, time-out or out-of-memory input fails the run; the input is kept in
# $FUZZ_ARTIFACTS (default: a folder beside the scratch corpus) and its path printed, to become
# a regression case.
set -u
target=$1 seeds=$2 regressions=$3 seconds=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX") || exit 1
artifacts=${FUZZ_ARTIFACTS:-$work/artifacts}
mkdir -p "$work/corpus" "$artifacts"
[ -d "$seeds" ] && cp -R "$seeds"/. "$work/corpus/" 2>/dev/null
[ -d "$regressions" ] && cp -R "$regressions"/. "$work/corpus/" 2>/dev/null
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work/corpus" >"$work/log" 2>&1
status=$?
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/log"
if [ $status -ne 0 ]; then
    tail -n 60 "$work/log"
    echo "fuzz: $(basename "$target") failed (status $status); inputs kept in $artifacts:"
    ls -l "$artifacts"
    exit 1
fi
rm -rf "$work"
exit 0
