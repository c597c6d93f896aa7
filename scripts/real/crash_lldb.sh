#!/usr/bin/env bash
# Crash dumps checked by a real debugger (Debian's lldb). The headless station runs on the
# simulated bench with a device whose command kills the station's job thread: once by a
# segmentation fault, once by a stack overflow. For each dump, lldb must show the crashing
# job thread's backtrace naming the function that died (and its source line, against the
# same build) and the job procedure below it, after the overflow too. Then the first dump is opened against
# another build of the program (the same program with another build-id): the debugger must
# see that the module is not the one in the dump and name no function of it.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

fail() {
    echo "crash_lldb: FAILED: $*" >&2
    exit 1
}

if ! command -v lldb >/dev/null; then
    $sudo apt-get install -y -o DPkg::Lock::Timeout=600 lldb binutils >/dev/null
fi
command -v objcopy >/dev/null || $sudo apt-get install -y -o DPkg::Lock::Timeout=600 binutils >/dev/null

# The program from the tree's build directory (configured as the test command does when it
# is not yet), rebuilt if anything changed.
if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -G Ninja -DPROVISOR_TESTS=ON -DPROVISOR_BENCH=ON -DPROVISOR_GUI=ON >/dev/null
fi
cmake --build build --target provisor-cli -j "$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -z "${PROVISOR_KEEP_CRASH:-}" ] || trap 'echo "crash_lldb: kept $work"' EXIT
mkdir -p "$work/bin" "$work/prog"
cp build/app/cli/provisor-cli "$work/bin/"
cp data/config.ini "$work/prog/"
cp -r data/Lang "$work/prog/Lang"
head -c 1052 /dev/zero >"$work/pa.bin"
head -c 256 /dev/zero >"$work/cer.bin"

# Runs the station until a device's write (opcode 0x26) kills its job thread with `fault`;
# the dump beside the program is kept as $work/<fault>.dmp.
crash() {
    local fault=$1
    cat >"$work/$fault.json" <<JSON
{"controllers": [{"bus": 1, "ports": 2}],
 "devices": [{"name": "victim", "port": "1-1", "plug_ms": 0,
              "faults": [{"fault": "$fault", "opcode": 38}]}]}
JSON
    rm -f "$work/bin/tool_error.dmp"
    echo "crash_lldb: $fault: the station is meant to die of SIGSEGV now"
    local code=0
    (cd "$work" && exec "$work/bin/provisor-cli" run --until-idle --dir "$work/prog" \
        --store "$work/machine.db" --perm-attr "$work/pa.bin" --perm-attr-cer "$work/cer.bin" \
        --scenario "$work/$fault.json") >"$work/$fault.out" 2>&1 || code=$?
    [ "$code" -eq 139 ] || { cat "$work/$fault.out" >&2; fail "$fault: exit code $code, not death by SIGSEGV"; }
    [ -s "$work/bin/tool_error.dmp" ] || fail "$fault: no dump beside the program"
    mv "$work/bin/tool_error.dmp" "$work/$fault.dmp"
}

# lldb's view of a dump against a program file: the crashing thread's backtrace (its
# first `frames` frames, default 40; "all" for every frame), the threads and the module list.
debug() {
    local program=$1 dump=$2 frames=${3:-40}
    local bt="bt $frames"
    [ "$frames" != all ] || bt="bt"
    timeout 300 lldb --batch --no-lldbinit \
        -o "target create --core $dump $program" \
        -o "$bt" -o "thread list" -o "image list" 2>&1
}

crash crash_host
crash overflow_host

for fault in crash_host overflow_host; do
    # An overflow leaves thousands of recursion frames above the job procedure: the whole
    # stack is in the dump, and the whole backtrace is read.
    frames=40
    [ "$fault" != overflow_host ] || frames=all
    out=$(debug "$work/bin/provisor-cli" "$work/$fault.dmp" "$frames")
    echo "$out" >"$work/$fault.lldb"
    case $fault in
        crash_host) want='CrashHostThread' ;;
        overflow_host) want='OverflowHostThread' ;;
    esac
    frame0=$(grep -m1 'frame #0' <<<"$out" || true)
    grep -q "$want" <<<"$frame0" || { echo "$out" >&2; fail "$fault: frame 0 does not name $want"; }
    grep -q 'loader_device.cpp:[0-9]' <<<"$frame0" || { echo "$out" >&2; fail "$fault: frame 0 has no source line"; }
    grep -q 'UpgradeThreadProc' <<<"$out" || { tail -200 <<<"$out" >&2; fail "$fault: the job procedure is not on the stack"; }
    if [ "$fault" = crash_host ]; then
        # The UI (main) thread and the monitor thread are there besides the job.
        threads=$(grep -c '^ *\*\? *thread #[0-9]*: tid' <<<"$out" || true)
        [ "$threads" -ge 3 ] || { echo "$out" >&2; fail "$fault: $threads threads in the dump, not every thread"; }
    fi
done

# An upgrade replaces the program with another build (here: the same program with another
# build-id note). Opened against it, the dump must not borrow its symbols: lldb keeps the
# file unloaded, stands in a module with the dump's build-id, and names no function.
build_id() {
    readelf -n "$1" | sed -n 's/.*Build ID: *//p' | head -n1
}
printf '\x04\x00\x00\x00\x14\x00\x00\x00\x03\x00\x00\x00GNU\x00' >"$work/note.bin"
head -c 20 /dev/urandom >>"$work/note.bin"
dumped_id=$(build_id "$work/bin/provisor-cli")
objcopy --update-section .note.gnu.build-id="$work/note.bin" "$work/bin/provisor-cli" \
    "$work/provisor-cli.other"
mv "$work/provisor-cli.other" "$work/bin/provisor-cli"
other_id=$(build_id "$work/bin/provisor-cli")
[ -n "$dumped_id" ] && [ "$dumped_id" != "$other_id" ] || fail "could not make another build"
out=$(debug "$work/bin/provisor-cli" "$work/crash_host.dmp")
flat=$(tr -d '-' <<<"$out" | tr 'A-F' 'a-f')
if grep -q 'CrashHostThread\|UpgradeThreadProc' <<<"$out"; then
    echo "$out" >&2
    fail "a dump opened against another build still shows that build's functions"
fi
grep -q "$dumped_id" <<<"$flat" || { echo "$out" >&2; fail "the dump's build-id $dumped_id is not shown"; }
grep -q "^\[ *[0-9]*\] $other_id .*\[0x0000000000000000\]" <<<"$flat" ||
    { echo "$out" >&2; fail "the other build was loaded as if it were the one that crashed"; }
echo "crash_lldb: PASS (segfault and stack overflow on a job thread named by lldb; another build detected)"
