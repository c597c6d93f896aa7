#!/usr/bin/env bash
# Installs what the station needs, builds it and runs the station's main job: the
# station on the demo bench (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build -DPROVISOR_GUI=ON
# The demo bench: the window when a display is there, the headless station otherwise.
exec scripts/demo.sh "$@"
