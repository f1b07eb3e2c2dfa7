#!/usr/bin/env bash
# Installs the Windows build, checks what its files export and import, and runs the example, built against the
# package, and the console program:  check-package.sh SOURCE_DIR BUILD_DIR OBJDUMP
set -euo pipefail
export LC_ALL=C
readonly source=$1 build=$2 objdump=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cd "$prefix"

fail() {
    echo "$1" >&2
    exit 1
}

# expect_output PROGRAM TEXT
expect_output() {
    local output
    output=$("$source/scripts/run-win32.sh" "$1") || true
    [[ $output == *"$2"* ]] || fail "$1 printed: $output"
}

cmake --install "$build" --prefix "$prefix"

readonly names=(close createEntry diskInfo download firstRawPageNumber getEntry getMeterCount getMeterDescription
    multiply3 open openFile partitionInfo readEntry readRawBlock readRawPage removeEntry renameEntry
    setProgressCallback swapEntries upload writeEntry writeRawPage)
"$objdump" -p bin/KymraDiskServices.dll | sed -n '/Name Pointer\] Table/,/^$/s/^\t\[ *[0-9]*\] //p' | sort >exports
printf '%s\n' "${names[@]}" | diff - exports || fail "The DLL exports other names than it should."

for file in bin/*; do
    "$objdump" -p "$file" | sed -n 's/^\tDLL Name: //p' >imports
    grep -qix kernel32.dll imports || fail "The imports of $file cannot be read."
    if grep -Evix '(kernel32|msvcrt|user32|shell32|setupapi|cfgmgr32)\.dll' imports; then
        fail "$file needs a DLL that Windows does not have."
    fi
done

"$objdump" -t lib/*.a >symbols
if grep -E ' _(open|close)$' symbols; then
    fail "The import library would capture a host's calls to the C library."
fi

cmake -S "$source/examples" -B example -G Ninja --toolchain "$source/cmake/mingw-i686.cmake" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS='-std=c99 -Wall -Wextra -Wpedantic -Werror'
cmake --build example
cp example/tour.exe bin/

expect_output bin/tour.exe "No meter is connected." &
expect_output bin/KymraDiskConsole.exe "No meter found!"
wait $!
