#!/usr/bin/env bash
# Installs what is missing, builds the Windows files, and runs the example on a simulated meter.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

install_missing "${BUILD_PACKAGES[@]}"

echo "== Building for 32-bit Windows"
cmake --preset win32 --log-level=WARNING >/dev/null
cmake --build --preset win32
cmake --install build/win32 --prefix build/package >/dev/null

echo "== Building for this machine"
cmake --preset host --log-level=WARNING >/dev/null
cmake --build --preset host --target simulated_tour KymraDiskConsole

echo "== Running examples/tour.c on a simulated meter"
mkdir -p build/demo
(cd build/demo && ../host/bin/simulated_tour)

echo
echo "The meter's image is build/demo/meter.img."
echo "The DLL is build/win32/bin/KymraDiskServices.dll."
echo "build/package holds it with the console program, the header, the import library and the CMake package."
