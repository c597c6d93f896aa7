#!/usr/bin/env bash
# Whole-command time and peak memory of `provisor-cli kdb FILE` against
# `openssl dgst -sha256 FILE` on the same files, interleaved in one run (medians).
#   bench/keydb/kdb_vs_openssl.sh [BUILD_DIR] [ROUNDS]
# Builds valid key databases of 64 MiB and 1 GiB under a temporary directory (removed at
# the end); KDB_HUGE=1 adds a sparse valid one of 4 GiB - 1 bytes (peak memory only
# matters there, so it runs once).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
rounds="${2:-5}"
cli="$build/app/cli/provisor-cli"
[ -x "$cli" ] || cli="$(find "$build" -name provisor-cli -type f -perm -u+x | head -1)"
[ -x "$cli" ] || { echo "provisor-cli not built in $build" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl not installed" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# make_kdb FILE HEADER_SIZE KEY_COUNT KEY_SIZE SPARSE: a valid database whose data region
# is KEY_COUNT records of KEY_SIZE bytes (a byte pattern, or zeros left sparse).
make_kdb() {
    python3 - "$@" <<'PY'
import hashlib, struct, sys
path, h, k, s, sparse = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
length = k * s
poly = 0x04C10DB7
table = []
for i in range(256):
    c = i << 24
    for _ in range(8):
        c = ((c << 1) ^ poly) if c & 0x80000000 else (c << 1)
        c &= 0xFFFFFFFF
    table.append(c)
def crc(data):
    c = 0
    for b in data:
        c = ((c << 8) & 0xFFFFFFFF) ^ table[((c >> 24) ^ b) & 0xFF]
    return c
chunk = bytes(range(256)) * 4096 if not sparse else bytes(1 << 20)
digest = hashlib.sha256()
with open(path, "wb") as f:
    f.seek(h)
    left = length
    while left > 0:
        piece = chunk[: min(left, len(chunk))]
        digest.update(piece)
        if sparse:
            f.seek(len(piece), 1)
        else:
            f.write(piece)
        left -= len(piece)
    f.truncate(h + length)
    header = bytearray(h)
    header[0:4] = b"KBOX"
    struct.pack_into("<H", header, 4, h)
    header[6], header[7], header[8] = 1, 2, 3
    header[9] = (s >> 16) & 0xFF
    header[10], header[11] = 15, 12
    struct.pack_into("<HII", header, 12, 2026, k, k)
    struct.pack_into("<H", header, 22, s & 0xFFFF)
    header[24:56] = digest.digest()
    struct.pack_into("<I", header, h - 4, crc(bytes(header[: h - 4])))
    f.seek(0)
    f.write(header)
PY
}

# run_one CMD...: prints "seconds peak_KiB" of one run.
run_one() {
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
        cat "$work/err" >&2
        exit 1
    }
    cat "$work/time"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

echo "file      rounds  kdb s   openssl s  ratio   kdb peak MiB  openssl peak MiB"
bench_file() {
    local name="$1" file="$2" n="$3"
    : >"$work/kdb.t"; : >"$work/ssl.t"; : >"$work/kdb.m"; : >"$work/ssl.m"
    cat "$file" >/dev/null  # both read from the page cache
    for _ in $(seq "$n"); do
        read -r t m < <(run_one "$cli" kdb "$file"); echo "$t" >>"$work/kdb.t"; echo "$m" >>"$work/kdb.m"
        read -r t m < <(run_one openssl dgst -sha256 "$file"); echo "$t" >>"$work/ssl.t"; echo "$m" >>"$work/ssl.m"
    done
    local kt st km sm
    kt=$(median <"$work/kdb.t"); st=$(median <"$work/ssl.t")
    km=$(sort -g "$work/kdb.m" | tail -1); sm=$(sort -g "$work/ssl.m" | tail -1)
    awk -v n="$name" -v r="$n" -v kt="$kt" -v st="$st" -v km="$km" -v sm="$sm" 'BEGIN {
        printf "%-9s %6d  %6.3f  %9.3f  %5.3fx  %12.1f  %16.1f\n", n, r, kt, st, (st > 0 ? kt / st : 0), km / 1024, sm / 1024 }'
}

make_kdb "$work/64m.kdb" 74 65536 1024 0
bench_file "64 MiB" "$work/64m.kdb" "$rounds"
rm -f "$work/64m.kdb"
make_kdb "$work/1g.kdb" 74 1048576 1024 0
bench_file "1 GiB" "$work/1g.kdb" "$rounds"
rm -f "$work/1g.kdb"
if [ "${KDB_HUGE:-0}" = 1 ]; then
    # 255 + 256 * 16777215 = 4 GiB - 1, the largest length the format holds.
    make_kdb "$work/huge.kdb" 255 256 16777215 1
    bench_file "4 GiB-1" "$work/huge.kdb" 1
fi
