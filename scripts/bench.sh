#!/usr/bin/env bash
# Installs what is missing, builds the benchmark and prints its tables. docs/benchmark.md explains them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

install_missing "${BUILD_PACKAGES[@]}" >&2
cmake --preset host --log-level=WARNING >/dev/null
cmake --build --preset host --target kds_bench >&2
build/host/bin/kds_bench
