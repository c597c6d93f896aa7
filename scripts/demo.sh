#!/usr/bin/env bash
# The station on the default demo bench (data/demo/demo_bench.json): 16 simulated ports
# behind hubs, devices arriving over a minute, a few failing (no status, wrong tag, a
# device that reports failure), two unplugged in the middle of their job.
#
# With a display the window opens and the run starts at once; close it when the bench is
# done (Stop, then Exit). Without one, `provisor-cli run` works through the same scenario
# and prints every row change and the counters.
#
#   scripts/demo.sh [--cli] [--speed FACTOR] [BUILD_DIR]   (BUILD_DIR defaults to build)
#
# --cli runs the headless station even with a display; --speed plays the bench FACTOR
# times faster than real time.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=auto
speed=1
while [ $# -gt 0 ]; do
    case "$1" in
        --cli) mode=cli; shift ;;
        --speed) speed="$2"; shift 2 ;;
        -*) echo "usage: scripts/demo.sh [--cli] [--speed FACTOR] [BUILD_DIR]" >&2; exit 2 ;;
        *) break ;;
    esac
done
build="${1:-build}"
scenario="$PWD/data/demo/demo_bench.json"

# A program directory of its own for the demo: config.ini, Lang/, Log/, the attribute
# files and a machine store that the real station's port map never sees.
demo="$PWD/$build/demo"
mkdir -p "$demo/Log"
cp data/config.ini "$demo/"
rm -rf "$demo/Lang"
cp -r data/Lang "$demo/Lang"
{ yes "demo permanent attributes" || true; } | head -c 1052 >"$demo/permanent_attributes.bin"
{ yes "demo attributes certificate" || true; } | head -c 256 >"$demo/permanent_attributes_cer.bin"
rm -f "$demo/machine.db"

gui="$build/app/gui/provisor"
cli="$build/app/cli/provisor-cli"

has_display() {
    [ "${QT_QPA_PLATFORM:-}" != "offscreen" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]
}

if [ "$mode" = auto ] && [ -x "$gui" ] && has_display; then
    echo "demo: opening the station window on the demo bench (log in $build/app/gui/Log)"
    exec "$gui" --scenario "$scenario" --speed "$speed" --store "$demo/machine.db" \
        --perm-attr "$demo/permanent_attributes.bin" \
        --perm-attr-cer "$demo/permanent_attributes_cer.bin" --start
fi

echo "demo: running the headless station on the demo bench (about a minute at speed 1)"
status=0
"$cli" run --dir "$demo" --scenario "$scenario" --speed "$speed" --store "$demo/machine.db" \
    --perm-attr "$demo/permanent_attributes.bin" \
    --perm-attr-cer "$demo/permanent_attributes_cer.bin" --until-idle || status=$?
# The bench fails some devices on purpose, so the run ends with exit code 1; anything
# else means the demo itself went wrong.
if [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then
    echo "demo: provisor-cli run failed with exit code $status" >&2
    exit "$status"
fi
echo "demo: done; the log is in $demo/Log"
