#!/usr/bin/env bash
# Installs the Debian 12 packages the station needs to build, test and run.
# Runs apt-get as root, through sudo when started by another user.
set -euo pipefail
PACKAGES=(
    build-essential cmake ninja-build pkg-config git ccache
    qt6-base-dev qt6-base-dev-tools libqt6test6 libgl-dev
    libusb-1.0-0-dev libudev-dev libsqlite3-dev sqlite3 libpq-dev
    libcli11-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    clang libclang-rt-14-dev clang-format-16
    libssl-dev tshark
    fonts-wqy-microhei xvfb xauth
    libcpp-httplib-dev chromium tmux
)
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "deps: installing ${missing[*]}"
    $SUDO apt-get update -qq
    # tshark asks whether non-root users may capture; answer no without a prompt.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
