#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS [FUZZER...]]
# Runs the fuzzers side by side, all of them and for ten minutes unless told otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

install_missing "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

seconds=${1:-600}
fuzzers=("${@:2}")
if ((${#fuzzers[@]} == 0)); then
    fuzzers=(build/fuzz/bin/fuzz_*)
    fuzzers=("${fuzzers[@]##*/fuzz_}")
fi

declare -A processes
for name in "${fuzzers[@]}"; do
    # New inputs go to the first folder, from which the next run carries on.
    folders=("build/fuzz/runs/$name/corpus")
    mkdir -p "${folders[0]}"
    [[ ! -d tests/fuzz/inputs/$name ]] || folders+=("tests/fuzz/inputs/$name")
    "build/fuzz/bin/fuzz_$name" -max_total_time="$seconds" -timeout=60 -len_control=5 -max_len=1024 \
        -artifact_prefix="build/fuzz/runs/$name/" "${folders[@]}" &>"build/fuzz/runs/$name/log" &
    processes[$name]=$!
done

status=0
for name in "${fuzzers[@]}"; do
    if wait "${processes[$name]}"; then
        echo "$name: $(tail -n 1 "build/fuzz/runs/$name/log")"
    else
        echo "$name: FOUND A FAULT, see build/fuzz/runs/$name/log"
        status=1
    fi
done
exit "$status"
