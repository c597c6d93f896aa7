#!/usr/bin/env bash
# Installs what the station needs, builds it and runs the station's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build -DPROVISOR_TESTS=OFF -DPROVISOR_BENCH=OFF
if [ -x build/app/gui/provisor ] && [ -x scripts/demo.sh ]; then
    exec scripts/demo.sh "$@"
fi
exec build/app/cli/provisor-cli --version
