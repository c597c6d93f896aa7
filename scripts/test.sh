#!/usr/bin/env bash
# Installs what the project needs, builds everything and runs every test: the unit tests
# with CTest, then each test against a real part (scripts/real/*.sh: kernel USB in a qemu
# guest, package install, debugger, database server). Each real-part script installs its
# own packages and exits non-zero on failure. PROVISOR_REAL=0 skips them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build -DPROVISOR_TESTS=ON -DPROVISOR_BENCH=ON -DPROVISOR_GUI=ON
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300

if [ "${PROVISOR_REAL:-1}" != 0 ]; then
    for stage in scripts/real/*.sh; do
        [ -e "$stage" ] || continue
        echo "== real part: $(basename "$stage" .sh)"
        start=$SECONDS
        bash "$stage"
        echo "== real part: $(basename "$stage" .sh) passed in $((SECONDS - start)) s"
    done
fi
