#!/usr/bin/env bash
# Real USB on a real kernel: boots Debian's kernel in qemu (TCG, no KVM needed) with two
# dummy host/device controller pairs, serves loader gadgets (provisor-gadget, FunctionFS)
# and runs provisor-cli against them over usbfs, without and with a udev daemon. The
# cases and their checks are in scripts/qemu/guest_init.sh; this script installs what it
# needs, builds the two programs, packs the guest, boots it once and reads the verdicts
# from its console. Prints one verdict line; exits non-zero on any failure.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# The programs come from the project's build directory when the test command has made one
# (brought up to date here), else from a build directory of this stage.
if [ -n "${USB_QEMU_BUILD:-}" ]; then BUILD=$USB_QEMU_BUILD
elif [ -f "$ROOT/build/CMakeCache.txt" ]; then BUILD=$ROOT/build
else BUILD=$ROOT/build-usb-qemu; fi
OUT="$BUILD/usb-qemu"
WORK="$OUT/guest"
LOG="$OUT/console.log"
TIMEOUT_S="${USB_QEMU_TIMEOUT:-720}"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
PACKAGES=(qemu-system-x86 linux-image-amd64 busybox-static cpio udev)
missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get update -qq
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

mkdir -p "$OUT"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPROVISOR_TESTS=OFF -DPROVISOR_BENCH=ON \
        -DPROVISOR_GUI=OFF > "$OUT/cmake.log" 2>&1 || { cat "$OUT/cmake.log"; exit 1; }
fi
TARGETS=(provisor-cli provisor-gadget)
grep -q '^PROVISOR_BENCH:BOOL=ON' "$BUILD/CMakeCache.txt" && TARGETS+=(bench_usb)
cmake --build "$BUILD" --target "${TARGETS[@]}" > "$OUT/build.log" 2>&1 ||
    { tail -40 "$OUT/build.log"; echo "usb_qemu: FAIL (build)"; exit 1; }

# The newest installed kernel and its modules.
KVER=$(ls /lib/modules | sort -V | tail -1)
KERNEL=/boot/vmlinuz-$KVER
MODDIR=/lib/modules/$KVER
[ -r "$KERNEL" ] || { echo "usb_qemu: FAIL (no readable kernel $KERNEL)"; exit 1; }

rm -rf "$WORK"
mkdir -p "$WORK"/{bin,usr/bin,modules,work/station/Lang,lib/systemd,etc}
cp /bin/busybox "$WORK/bin/busybox"
cp "$ROOT/scripts/qemu/guest_init.sh" "$WORK/init"
chmod +x "$WORK/init"
cp "$BUILD/app/cli/provisor-cli" "$BUILD/gadget/provisor-gadget" "$WORK/usr/bin/"
[[ " ${TARGETS[*]} " == *" bench_usb "* ]] && cp "$BUILD/bench/usb/bench_usb" "$WORK/usr/bin/"
UDEVD=$(ls /lib/systemd/systemd-udevd /usr/lib/systemd/systemd-udevd 2>/dev/null | head -1)
cp "$UDEVD" "$WORK/lib/systemd/systemd-udevd"
# Their shared libraries, where the loader looks for them.
for exe in "$WORK"/usr/bin/* "$UDEVD"; do
    ldd "$exe" | grep -o '/[^ ]*' | while read -r lib; do
        mkdir -p "$WORK$(dirname "$lib")"
        cp -Ln "$lib" "$WORK$lib"
    done
done

# Modules in load order: each one's dependencies (modules.dep) before it.
declare -A loaded=()
order=()
load() {
    local m=$1 deps
    [ -n "${loaded[$m]:-}" ] && return
    deps=$(grep "^kernel/[^:]*/$m\.ko[^:]*:" "$MODDIR/modules.dep" | head -1) ||
        { echo "usb_qemu: FAIL (module $m not in $KVER)"; exit 1; }
    local path=${deps%%:*}
    for d in ${deps#*:}; do load "$(basename "${d%%.ko*}")"; done
    loaded[$m]=1
    order+=("$path")
}
for m in dummy_hcd libcomposite usb_f_fs usbmon; do load "$m"; done
: > "$WORK/modules/order"
for path in "${order[@]}"; do
    name=$(basename "$path")
    case "$name" in *.xz) xz -dc "$MODDIR/$path" > "$WORK/modules/${name%.xz}"; name=${name%.xz} ;;
                    *.zst) zstd -qdc "$MODDIR/$path" > "$WORK/modules/${name%.zst}"; name=${name%.zst} ;;
                    *) cp "$MODDIR/$path" "$WORK/modules/$name" ;; esac
    args=""
    # Two controller pairs for the cases, sixteen for the batch present at start.
    [ "$name" = dummy_hcd.ko ] && args="num=16"
    echo "$name $args" >> "$WORK/modules/order"
done

# The station's program directory: the shipped languages, a configuration that also sets
# the lock and restarts the device; attribute files of the sizes the station checks.
cp "$ROOT"/data/Lang/*.ini "$WORK/work/station/Lang/"
sed -e 's/^ResetAfterWrite=.*/ResetAfterWrite=1/' -e 's/^SetAvbLock=.*/SetAvbLock=1/' \
    "$ROOT/data/src/config.ini" |
    { printf '\xff\xfe'; sed 's/$/\r/' | iconv -f UTF-8 -t UTF-16LE; } > "$WORK/work/station/config.ini"
head -c 1052 /dev/urandom > "$WORK/work/perm_attr.bin"
head -c 256 /dev/urandom > "$WORK/work/perm_attr_cer.bin"

(cd "$WORK" && find . | cpio -o -H newc --quiet | gzip -1) > "$OUT/initramfs.gz"

start=$(date +%s)
set +e
timeout "$TIMEOUT_S" qemu-system-x86_64 -machine pc -accel tcg -m 768 -smp 1 -nographic \
    -no-reboot -kernel "$KERNEL" -initrd "$OUT/initramfs.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" > "$LOG" 2>&1
qrc=$?
set -e
took=$(( $(date +%s) - start ))

grep -E '^(CHECK|LATENCY|INFO|BENCH|BATCH)' "$LOG" | tr -d '\r' || true
passes=$(grep -c '^CHECK PASS' "$LOG" || true)
fails=$(grep -c '^CHECK FAIL' "$LOG" || true)
if [ "$qrc" != 0 ] || ! grep -q '^GUEST DONE failed=0' "$LOG" || [ "$fails" != 0 ] ||
   [ "$passes" -lt 54 ]; then
    echo "usb_qemu: FAIL ($passes checks passed, $fails failed, qemu rc $qrc, ${took}s; console in $LOG)"
    exit 1
fi
echo "usb_qemu: PASS ($passes checks, guest ${took}s)"
