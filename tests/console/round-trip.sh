#!/usr/bin/env bash
# Usage: round-trip.sh NATIVE-CONSOLE-PROGRAM
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
unset KDS_SIMULATED_METER

printf '%011d\n' {1..45056} >sent.bin
"$1" --download sent.bin
mv simulated-meter.bin moved.bin
KDS_SIMULATED_METER=moved.bin "$1" --verbose --upload received.bin >output.txt
grep -x 'Device geometry 2048 264 1' output.txt
cmp sent.bin received.bin
