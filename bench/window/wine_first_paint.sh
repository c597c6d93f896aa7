#!/usr/bin/env bash
# The station window's start to first paint: the native Windows window under Wine next to
# a bare Win32 window (the anchor), and the Qt window on Linux next to a bare Qt window,
# all on one Xvfb screen, each figure the median wall time of RUNS whole-process starts.
# Also the Windows programs' sizes, and with BUILD=1 the Windows build's time from a
# fresh build directory without the compiler cache.
#
#   bench/window/wine_first_paint.sh            (needs build-win/ and build/ built)
# Environment: RUNS (default 7), BUILD=1 to time a clean Windows build too.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
runs=${RUNS:-7}
work=$(mktemp -d)
trap 'wineserver -k >/dev/null 2>&1 || true; kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

if [ "${BUILD:-0}" = 1 ]; then
    start=$(date +%s)
    CCACHE_DISABLE=1 PROVISOR_WIN_TARGETS="provisor provisor-cli" \
        nice scripts/windows/build.sh "$work/build-win" >/dev/null
    echo "Windows build of provisor.exe and provisor-cli.exe, clean, no cache: $(($(date +%s) - start)) s"
fi
for exe in build-win/app/gui/provisor.exe build-win/app/cli/provisor-cli.exe; do
    printf '%-40s %8d bytes (stripped: %d)\n' "$exe" "$(stat -c %s "$exe")" \
        "$(x86_64-w64-mingw32-strip -o "$work/stripped.exe" "$exe" && stat -c %s "$work/stripped.exe")"
done

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1
wineserver -p || true  # one server for every start: the figures are the programs', not its start

dir=$work/station
mkdir -p "$dir/Log"
cp data/config.ini "$dir/"
cp -r data/Lang "$dir/Lang"

median_ms() {  # median_ms COMMAND...: the median wall time of RUNS starts, in ms
    local times=() i t0
    for i in $(seq "$runs"); do
        t0=$(date +%s%N)
        "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
        times+=($(( ($(date +%s%N) - t0) / 1000000 )))
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

win_station=$(median_ms wine build-win/bench/window/win32/bench_window_station_win32.exe --dir "Z:$dir" \
    --scenario "Z:$root/data/demo/demo_bench.json")
win_bare=$(median_ms wine build-win/bench/window/win32/bench_window_bare_win32.exe)
echo "Windows window under Wine, start to first paint: station ${win_station} ms, bare Win32 window ${win_bare} ms (median of $runs)"
if [ -x build/bench/window/bench_window_station ] && [ -x build/bench/window/bench_window_bare ]; then
    qt_station=$(median_ms build/bench/window/bench_window_station --dir "$dir" --store "$work/machine.db")
    qt_bare=$(median_ms build/bench/window/bench_window_bare)
    echo "Qt window on Linux (Xvfb), start to first paint: station ${qt_station} ms, bare Qt window ${qt_bare} ms (median of $runs)"
else
    echo "Qt window: build/bench/window/bench_window_station is missing (build the Linux benches)"
fi
