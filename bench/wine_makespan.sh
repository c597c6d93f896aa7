#!/usr/bin/env bash
# The demo bench's makespan, the Linux station against the Windows station under Wine, side
# by side in one run:
#     bench/wine_makespan.sh [RUNS] [SPEED]        (defaults: 3 runs, speed 10)
# Needs build/app/cli/provisor-cli and build-win/app/cli/provisor-cli.exe, and a Wine
# prefix in WINEPREFIX (a fresh one under build-win/ when unset). The anchor is Wine's own
# start: `provisor-cli.exe --help` under Wine, timed the same way, so what the station
# itself costs under Wine is the difference.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-3}
speed=${2:-10}
linux_cli=$root/build/app/cli/provisor-cli
win_cli=$root/build-win/app/cli/provisor-cli.exe
for f in "$linux_cli" "$win_cli"; do
    [ -f "$f" ] || { echo "wine_makespan: $f is missing" >&2; exit 1; }
done
work=$root/build-win/wine-makespan
rm -rf "$work"
mkdir -p "$work"
if [ -z "${WINEPREFIX:-}" ]; then
    export WINEPREFIX=$work/prefix
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    wineboot -i >/dev/null 2>&1
fi
scenario=$root/data/demo/demo_bench.json

program_dir() {  # the program directory a station runs from
    mkdir -p "$1/Log"
    cp data/config.ini "$1/"
    cp -r data/Lang "$1/Lang"
    { yes "demo permanent attributes" || true; } | head -c 1052 >"$1/permanent_attributes.bin"
    { yes "demo attributes certificate" || true; } | head -c 256 >"$1/permanent_attributes_cer.bin"
}
ms() { echo $(($(date +%s%N) / 1000000)); }

printf '%-5s %12s %18s %14s %8s\n' run "Linux ms" "Wine station ms" "Wine start ms" ratio
for i in $(seq 1 "$runs"); do
    lin=$work/linux$i
    win=$work/windows$i
    program_dir "$lin"
    program_dir "$win"
    cp "$win_cli" "$win/"
    t0=$(ms)
    "$linux_cli" run --dir "$lin" --scenario "$scenario" --speed "$speed" --store "$lin/m.db" \
        --perm-attr "$lin/permanent_attributes.bin" \
        --perm-attr-cer "$lin/permanent_attributes_cer.bin" --until-idle --json \
        >"$lin/run.jsonl" 2>/dev/null || true
    t1=$(ms)
    (cd "$win" && wine ./provisor-cli.exe run --scenario "Z:$scenario" --speed "$speed" \
        --perm-attr permanent_attributes.bin --perm-attr-cer permanent_attributes_cer.bin \
        --until-idle --json >run.jsonl 2>/dev/null) || true
    t2=$(ms)
    (cd "$win" && wine ./provisor-cli.exe --help >/dev/null 2>&1) || true
    t3=$(ms)
    for f in "$lin/run.jsonl" "$win/run.jsonl"; do
        tr -d '\r' <"$f" | grep -q '"event":"end"' || { echo "wine_makespan: $f has no end" >&2; exit 1; }
    done
    printf '%-5s %12d %18d %14d %8.2f\n' "$i" $((t1 - t0)) $((t2 - t1)) $((t3 - t2)) \
        "$(echo "($t2 - $t1) / ($t1 - $t0)" | bc -l)"
done
