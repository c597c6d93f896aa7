#!/usr/bin/env bash
# Builds the Windows station with Debian's MinGW-w64 into a build directory:
#     scripts/windows/build.sh [DIR] [cmake options...]      (default DIR: build-win)
# DIR/app/gui/provisor.exe (the station's window) and DIR/app/cli/provisor-cli.exe are
# self-contained (runtime linked in statically); the program directory they need beside
# them (config.ini, Lang/, Log/) is made by the install.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir="${1:-build-win}"
shift || true
launcher=()
# Paths under the checkout are hashed relative to it (and not the build directory), so
# another clone of the same sources finds the objects too.
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
fi
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DPROVISOR_GUI=OFF -DPROVISOR_BENCH=OFF -DPROVISOR_TESTS=OFF "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)" ${PROVISOR_WIN_TARGETS:+--target $PROVISOR_WIN_TARGETS}
