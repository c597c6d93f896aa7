#!/usr/bin/env bash
# How long `provisor-cli run --until-idle` takes as a whole process, measured with hyperfine:
#   - on a simulated bench with no devices, against `true` (the cost of a process at all);
#   - on a bench of 16 devices against the same bench with 1 device, at the same --speed
#     (the station handles its devices side by side, so 16 should take about as long as 1).
# The load average is printed with the figures, since on a busy machine wall times swing.
# The station looks for new devices every 200 ms (divided by the speed): devices plugged
# just after a look wait up to that long, so single runs of a bench with devices spread by
# that much and only medians over many runs compare.
#
#   bench/idle_exit.sh [BUILD_DIR]     (default: build)
#
# Environment: RUNS (runs per command, default 40), SPEED (bench speed for 16 vs 1,
# default 10), KEEP=1 keeps the temporary directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cli="$build/app/cli/provisor-cli"
runs="${RUNS:-40}"
speed="${SPEED:-10}"
for need in "$cli" hyperfine python3; do
    if ! command -v "$need" >/dev/null 2>&1 && [ ! -x "$need" ]; then
        echo "idle_exit.sh: missing $need" >&2
        exit 2
    fi
done

work="$(mktemp -d /tmp/provisor-idle-XXXXXX)"
if [ "${KEEP:-0}" != 1 ]; then
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/prog/Log"
cp "$root/data/config.ini" "$work/prog/"
cp -r "$root/data/Lang" "$work/prog/"

# A bench of four hubs on one controller with N loaders plugged in from the start.
scenario() {
    python3 - "$1" "$2" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
hubs = ", ".join('{"port": %d}' % p for p in range(1, 5))
devices = ", ".join(
    '{"name": "d%d", "port": "1-%d.%d", "plug_ms": 0, '
    '"latency": {"command_ms": 2, "write_ms": 30, "reset_ms": 200}}' % (i + 1, i // 4 + 1, i % 4 + 1)
    for i in range(n))
with open(path, "w") as f:
    f.write('{"controllers": [{"bus": 1, "ports": 4, "hubs": [%s]}], "devices": [%s]}'
            % (hubs, devices))
PY
}
for n in 0 1 16; do
    scenario "$work/bench$n.json" "$n"
done

# The command of one run. Each bench keeps its own store and journal across its runs, as a
# station does (the warm-up runs make them).
run_cmd() {
    local n="$1"
    shift
    mkdir -p "$work/s$n"
    echo "$cli run --until-idle --dir $work/prog --store $work/s$n/machine.db" \
        "--scenario $work/bench$n.json $*"
}

# Runs two commands with hyperfine, one after the other, and prints their medians and
# their ratio.
side_by_side() {
    local title="$1" cmd_a="$2" cmd_b="$3"
    local json="$work/$(echo "$title" | tr -c 'a-z0-9' _).json"
    hyperfine -N --style none --warmup 3 --runs "$runs" --export-json "$json" \
        "$cmd_a" "$cmd_b" >/dev/null
    python3 - "$title" "$json" <<'PY'
import json, sys
title, path = sys.argv[1], sys.argv[2]
a, b = json.load(open(path))["results"]
ma, mb = a["median"] * 1000, b["median"] * 1000
print(f"{title}: {ma:.1f} ms vs {mb:.1f} ms ({ma / mb:.2f}x; "
      f"min {a['min'] * 1000:.1f} vs {b['min'] * 1000:.1f} ms; "
      f"processor {(a['user'] + a['system']) * 1000:.1f} vs {(b['user'] + b['system']) * 1000:.1f} ms)")
PY
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
side_by_side "no devices, against true" "$(run_cmd 0)" "true"
side_by_side "16 devices against 1 (speed $speed)" "$(run_cmd 16 --speed "$speed")" \
    "$(run_cmd 1 --speed "$speed")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
