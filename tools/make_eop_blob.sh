#!/bin/sh
# Writes data/eop-finals2000A-2026-05-18.txt.zst: the Earth-orientation series the
# measures code ships with (MJD, polar motion x and y in arcseconds, UT1-UTC
# in seconds, one row a day), compressed with zstd. The build embeds the
# committed output and needs neither the input nor the zstd tool.
#
#     tools/make_eop_blob.sh [INPUT]
#
# INPUT defaults to ../shared/data/eop-finals2000A-2026-05-18.txt (the IERS
# finals2000A Bulletin A columns, snapshot of 2026-05-18).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
input=${1:-$root/../shared/data/eop-finals2000A-2026-05-18.txt}
output=$root/data/$(basename "$input").zst
mkdir -p "$(dirname "$output")"
zstd -19 -q -f --no-progress "$input" -o "$output"
echo "$output: $(wc -c < "$output") bytes from $(basename "$input")"
