#!/usr/bin/env bash
# The Debian package on this machine, for real: build it with CPack, check it with
# lintian, install it, let two operators share the installed station, upgrade it over
# itself, remove it and purge it, checking programs, udev rule, group, directories and
# permissions at each step. Needs root (or sudo); installs its own Debian packages,
# creates three throw-away users and leaves the machine as it found it.
#
#   scripts/real/package.sh [BUILD_DIR]   (defaults to build; rebuilt as needed)
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
start=$SECONDS

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
APT=($SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq)

PREFIX=/opt/provisor
STORE_DIR=/var/lib/provisor
GROUP=provisor
RULE=/lib/udev/rules.d/70-provisor.rules
OP_A=provop-a
OP_B=provop-b
OUTSIDER=provop-x

fail() {
    echo "package: FAILED: $*" >&2
    exit 1
}

if dpkg-query -W -f='${Status}' provisor 2>/dev/null | grep -q "ok installed"; then
    fail "provisor is installed on this machine already; this check installs and purges it"
fi

need=(lintian dpkg-dev adduser passwd util-linux udev)
missing=()
for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    "${APT[@]}" update
    "${APT[@]}" install "${missing[@]}" >/dev/null
fi

# ---- build the package -----------------------------------------------------------------
build="${1:-build}"
if [ -f "$build/CMakeCache.txt" ] && grep -q '^PROVISOR_SANITIZE:STRING=..*' "$build/CMakeCache.txt"; then
    build=build-package  # a sanitizing build is no package
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DPROVISOR_GUI=ON >/dev/null
fi
cmake --build "$build" --target provisor provisor-cli -j "$(nproc)" >/dev/null
rm -f "$build"/provisor_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$root/$build"/provisor_*.deb)
echo "package: built $(basename "$deb") in $((SECONDS - start)) s"

findings=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1) || {
    echo "$findings" >&2
    fail "lintian reports errors or warnings"
}
[ -z "$findings" ] || echo "$findings"

# ---- helpers ---------------------------------------------------------------------------
work=$(mktemp -d)
chmod 0755 "$work"
installed=0
cleanup() {
    set +e
    if [ "$installed" = 1 ]; then
        "${APT[@]}" purge provisor >/dev/null 2>&1
    fi
    for u in "$OP_A" "$OP_B" "$OUTSIDER"; do
        id "$u" >/dev/null 2>&1 && $SUDO userdel "$u" >/dev/null 2>&1
    done
    rm -rf "$work"
}
trap cleanup EXIT

# expect_stat PATH "MODE OWNER GROUP" (octal mode as stat prints it)
expect_stat() {
    local got
    got=$($SUDO stat -c '%a %U %G' "$1" 2>/dev/null) || fail "$1 is missing"
    [ "$got" = "$2" ] || fail "$1 is '$got', expected '$2'"
}
expect_missing() {
    ! $SUDO test -e "$1" -o -L "$1" || fail "$1 is still there"
}
expect_present() {
    $SUDO test -e "$1" || fail "$1 is missing"
}
digest() {
    $SUDO find "$@" -type f -exec md5sum {} + 2>/dev/null | sort
}
as_user() {
    local user=$1
    shift
    # A tight umask: what the station creates must be group-writable all the same.
    $SUDO runuser -u "$user" -- sh -c 'umask 077; exec "$@"' sh "$@"
}
# check_installed: what an installed package must look like.
check_installed() {
    expect_present "$PREFIX/provisor"
    expect_present "$PREFIX/provisor-cli"
    expect_present "$PREFIX/config.ini"
    expect_present "$RULE"
    getent group "$GROUP" >/dev/null || fail "group $GROUP is missing"
    expect_stat "$PREFIX" "755 root root"
    expect_stat "$PREFIX/Log" "2775 root $GROUP"
    expect_stat "$STORE_DIR" "2775 root $GROUP"
    expect_stat "$PREFIX/tool_error.dmp" "660 root $GROUP"
    "$PREFIX/provisor-cli" --version | grep -q . || fail "provisor-cli --version"
    # The line view's server is a module beside the installed program.
    local log served=0
    log=$(mktemp)
    "$PREFIX/provisor-cli" journal serve --file "$(dirname "$log")/none.db" --port 0 >"$log" 2>&1 &
    for _ in $(seq 50); do grep -q '^serving' "$log" && { served=1; break; }; sleep 0.1; done
    kill $! 2>/dev/null; wait $! 2>/dev/null || true
    [ "$served" = 1 ] || { cat "$log" >&2; rm -f "$log"; fail "installed journal serve did not start"; }
    rm -f "$log"
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$PREFIX/provisor" --version |
        grep -q "^provisor " || fail "provisor --version without a display"
}

# ---- install ---------------------------------------------------------------------------
installed=1
"${APT[@]}" install "$deb" >/dev/null
check_installed
echo "package: install ok"

# ---- two operators share the station ---------------------------------------------------
$SUDO useradd --no-create-home --shell /usr/sbin/nologin -G "$GROUP" "$OP_A"
$SUDO useradd --no-create-home --shell /usr/sbin/nologin -G "$GROUP" "$OP_B"
$SUDO useradd --no-create-home --shell /usr/sbin/nologin "$OUTSIDER"
{ yes "operator permanent attributes" || true; } | head -c 1052 >"$work/pa.bin"
{ yes "operator attributes certificate" || true; } | head -c 256 >"$work/cer.bin"
cp data/demo/demo_bench.json "$work/demo.json"
tree=$(sed -n '/"controllers"/,/^  \],/p' data/demo/demo_bench.json)
# scenario FILE PORT... : one device on each port, plugged 300 ms apart, in that order.
scenario() {
    local file=$1 ms=0 sep=""
    shift
    {
        echo "{"
        echo "$tree"
        echo '  "devices": ['
        for port in "$@"; do
            printf '%s    {"name": "d%s", "port": "%s", "plug_ms": %d}' "$sep" "$ms" "$port" "$ms"
            sep=$',\n'
            ms=$((ms + 300))
        done
        printf '\n  ]\n}\n'
    } >"$work/$file"
}
# run USER SCENARIO: the headless station on the simulated bench, on the shared program
# directory and machine store; prints "location row" per result.
run() {
    as_user "$1" "$PREFIX/provisor-cli" run --json --until-idle --speed 20 \
        --scenario "$work/$2" --perm-attr "$work/pa.bin" --perm-attr-cer "$work/cer.bin" \
        >"$work/$1-$2.out" 2>&1 || true
    grep '"event":"result"' "$work/$1-$2.out" |
        sed -E 's/.*"location":"([^"]*)","row":([0-9]+).*/\1 \2/' | sort -u
}
row_of() { # row_of OUTPUT LOCATION
    echo "$1" | awk -v l="$2" '$1 == l { print $2 }'
}

scenario first.json 1-1.1 1-1.2
scenario second.json 1-1.3 1-1.2
scenario third.json 1-1.4 1-1.3
a1=$(run "$OP_A" first.json)
[ "$(row_of "$a1" 1-1-1)" = 1 ] && [ "$(row_of "$a1" 1-1-2)" = 2 ] ||
    fail "operator A's first run: $a1 ($(cat "$work/$OP_A-first.json.out"))"
db="$STORE_DIR/machine.db"
before=$(digest "$db")
b1=$(run "$OP_B" second.json)
# B reads A's map (1-1.2 keeps row 2, rows 1 and 2 are taken) and adds 1-1.3.
[ "$(row_of "$b1" 1-1-2)" = 2 ] && [ "$(row_of "$b1" 1-1-3)" = 3 ] ||
    fail "operator B did not use A's port map: $b1"
[ "$(digest "$db")" != "$before" ] || fail "operator B did not update the port map"
a2=$(run "$OP_A" third.json)
[ "$(row_of "$a2" 1-1-3)" = 3 ] && [ "$(row_of "$a2" 1-1-4)" = 4 ] ||
    fail "operator A did not read B's update of the port map: $a2"
# Then the demo bench as each in turn: the same ports keep the same rows.
demo_a=$(run "$OP_A" demo.json)
demo_b=$(run "$OP_B" demo.json)
[ -n "$demo_a" ] && [ "$demo_a" = "$demo_b" ] ||
    fail "the demo bench gave other rows to operator B: A=[$demo_a] B=[$demo_b]"

day=$($SUDO find "$PREFIX/Log" -name 'Log*.txt' | head -1)
[ -n "$day" ] || fail "no day log"
[ "$($SUDO find "$PREFIX/Log" -name 'Log*.txt' | wc -l)" = 1 ] ||
    echo "package: note: the runs crossed midnight"
[ "$($SUDO head -c 2 "$day" | od -An -tx1 | tr -d ' ')" = fffe ] || fail "$day lacks its BOM"
boms=$($SUDO cat "$day" | LC_ALL=C grep -obUaP '\xff\xfe' | wc -l)
[ "$boms" = 1 ] || fail "$day holds $boms BOMs"
text=$($SUDO cat "$day" | iconv -f UTF-16LE -t UTF-8)
starts=$(echo "$text" | grep -c "start run" || true)
[ "$starts" = 5 ] || fail "$day holds $starts start lines, expected one per run (5)"
if echo "$text" | grep -q "MachineStore-->\|UsbMap open key failed"; then
    fail "store failures in the day log: $(echo "$text" | grep "MachineStore-->\|open key failed")"
fi
expect_stat "$day" "664 $OP_A $GROUP"
expect_stat "$db" "664 $OP_A $GROUP"

# Someone outside the group is refused with a clear message, and nothing changes.
kept=$(digest "$PREFIX/Log" "$STORE_DIR")
status=0
out=$(as_user "$OUTSIDER" "$PREFIX/provisor-cli" run --until-idle --speed 20 \
    --scenario "$work/first.json" --perm-attr "$work/pa.bin" 2>&1) || status=$?
[ "$status" != 0 ] || fail "an operator outside the group was let in"
echo "$out" | grep -q "may not write $PREFIX/Log .*adduser $OUTSIDER $GROUP" ||
    fail "the outsider's message does not say what to do: $out"
[ "$(digest "$PREFIX/Log" "$STORE_DIR")" = "$kept" ] || fail "the outsider's run changed files"
echo "package: the outsider was told: $out"
echo "package: two operators ok ($(echo "$demo_a" | wc -l) ports on the demo bench)"

# ---- upgrade over itself keeps the data ------------------------------------------------
printf 'MDMP an earlier crash' | $SUDO tee "$PREFIX/tool_error.dmp" >/dev/null
data_before=$(digest "$PREFIX/Log" "$STORE_DIR" "$PREFIX/tool_error.dmp")
"${APT[@]}" install --reinstall "$deb" >/dev/null
check_installed
[ "$(digest "$PREFIX/Log" "$STORE_DIR" "$PREFIX/tool_error.dmp")" = "$data_before" ] ||
    fail "the upgrade changed the logs, the store or the crash dump"
expect_stat "$day" "664 $OP_A $GROUP"
echo "package: upgrade ok"

# ---- remove keeps the data -------------------------------------------------------------
"${APT[@]}" remove provisor >/dev/null 2>&1
expect_missing "$PREFIX/provisor"
expect_missing "$PREFIX/provisor-cli"
expect_missing "$RULE"
expect_missing /usr/share/applications/provisor.desktop
[ "$(digest "$PREFIX/Log" "$STORE_DIR" "$PREFIX/tool_error.dmp")" = "$data_before" ] ||
    fail "remove lost data"
getent group "$GROUP" >/dev/null || fail "remove took the group (purge does)"
echo "package: remove ok"

# ---- purge removes what the package made -----------------------------------------------
for u in "$OP_A" "$OP_B"; do $SUDO userdel "$u"; done
"${APT[@]}" purge provisor >/dev/null 2>&1
installed=0
expect_missing "$PREFIX"
expect_missing "$STORE_DIR"
expect_missing "$RULE"
! getent group "$GROUP" >/dev/null || fail "purge left the group"
dpkg-query -W -f='${Status}' provisor 2>/dev/null | grep -q "not-installed\|^$" ||
    ! dpkg-query -W provisor >/dev/null 2>&1 || fail "dpkg still knows provisor"
echo "package: purge ok"

echo "package: PASSED in $((SECONDS - start)) s"
