#!/usr/bin/env bash
# Regenerates the station's default data files from their UTF-8 sources in data/src/:
# config.ini and the language files are read by the station as UTF-16LE with a BOM.
# Run after editing a source; the data test checks that both stay in step.
set -euo pipefail
cd "$(dirname "$0")"
for src in $(cd src && find . -name '*.ini' | sort); do
    out="${src#./}"
    mkdir -p "$(dirname "$out")"
    { printf '\xff\xfe'; sed 's/$/\r/' "src/$out" | iconv -f UTF-8 -t UTF-16LE; } > "$out.tmp"
    mv "$out.tmp" "$out"
    echo "data: $out"
done
