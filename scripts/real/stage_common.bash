# Shared by the real-part stages (sourced, not run: the stage loop runs only *.sh here).
# Expects $root to be the source tree.

# need_packages PACKAGE...: installs the Debian packages among them that are missing.
need_packages() {
    local sudo="" need=() p
    if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
    done
    if [ ${#need[@]} -gt 0 ]; then
        $sudo apt-get update -qq
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
    fi
}

# build_cli: builds provisor-cli in $root/build (configured without tests when new) and
# sets $build and $cli.
build_cli() {
    build=$root/build
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$build" -G Ninja -DPROVISOR_TESTS=OFF -DPROVISOR_BENCH=OFF \
            -DPROVISOR_GUI=OFF >/dev/null
    fi
    nice ninja -C "$build" provisor-cli >/dev/null
    cli=$build/app/cli/provisor-cli
}
