# Helpers for the phone-sim system tests (sourced): start a phone-sim in a fresh sandbox, stop it
# at exit, and fail on sanitizer reports of the phone's programs.
#   BUILD_DIR   the build tree (required)
#   start_phone [phone-sim options...]   sets ROOT and SIM_PID
#   finish STATUS                        checks the reports, prints the verdict, exits
SIM=$BUILD_DIR/simulators/phone/phone-sim
PC=$BUILD_DIR/simulators/phone/phone-pc
ROOT=$(mktemp -d "${TMPDIR:-/tmp}/phonesim-test.XXXXXX")
SIM_PID=
cleanup() {
    if [[ -n $SIM_PID ]] && kill -0 "$SIM_PID" 2>/dev/null; then
        "$SIM" --ctl "$ROOT" quit >/dev/null 2>&1 || true
        for _ in $(seq 100); do kill -0 "$SIM_PID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$SIM_PID" 2>/dev/null || true
    fi
    [[ -n ${KEEP:-} ]] || rm -rf "$ROOT" "$ROOT.sim.out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_phone() {
    "$SIM" --root "$ROOT" --no-stdin --time-scale 10 "$@" >"$ROOT.sim.out" 2>&1 &
    SIM_PID=$!
    for _ in $(seq 200); do
        "$SIM" --ctl "$ROOT" status >/dev/null 2>&1 && return 0
        kill -0 "$SIM_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "phone-sim did not come up:"
    cat "$ROOT.sim.out"
    exit 1
}

finish() {
    local status=$1 reports
    reports=$(grep -E -h 'Sanitizer:|runtime error:' "$ROOT"/*.out "$ROOT"/download/*.out "$ROOT.sim.out" \
    2>/dev/null || true)
    if [[ -n $reports ]]; then
        echo "sanitizer reports from the phone's programs:"
        printf '%s\n' "$reports" | sed 's/^/    /'
        status=1
    fi
    if [[ $status -ne 0 ]]; then
        echo "FAILED (sandbox kept in $ROOT)"
        KEEP=1
        sed 's/^/    /' "$ROOT.sim.out" | tail -40
    fi
    exit "$status"
}
