#!/usr/bin/env bash
# Runs a 32-bit Windows console program under Wine and ends with its status:
#
#     scripts/run-win32.sh PROGRAM.exe [ARGUMENT...]
#
# It needs WINE_PACKAGES of packages.sh. On a kernel that refuses 32-bit programs Wine runs on qemu, where a process
# takes several seconds to start; so put many checks in one program.
set -euo pipefail

if (($# == 0)); then
    echo "usage: $0 PROGRAM.exe [ARGUMENT...]" >&2
    exit 2
fi

readonly loader=/usr/lib/wine/wine server=/usr/lib/wine/wineserver64 libraries=/usr/lib/i386-linux-gnu
if [[ ! -x $loader || ! -x $server ]]; then
    echo "$0: Wine is not installed; scripts/test.sh installs it" >&2
    exit 2
fi

scratch=$(mktemp -d)
# A prefix for this run alone, so that runs neither wait for each other nor touch the user's own Wine.
export WINEPREFIX=$scratch/prefix WINEARCH=win32 WINEDEBUG=-all
trap '"$server" --kill || true; rm -rf "$scratch"' EXIT

# A console program needs the system's DLLs and none of Wine's background programs, which are slow to set a prefix up
# and not reliable on qemu.
make_bare_prefix() {
    export WINEDLLOVERRIDES='wineboot.exe=;services.exe=;explorer.exe=;winedbg.exe=;conhost.exe='
    mkdir -p "$WINEPREFIX/drive_c/windows"
    cp -rs "$libraries/wine/i386-windows" "$WINEPREFIX/drive_c/windows/system32"
}

# Wine starts every process through the `wine-preloader` beside its loader. A copy of the loader with a preloader that
# calls qemu therefore carries the emulation into the children.
run_emulated() {
    local root=$scratch/wine
    mkdir -p "$root/lib/wine" "$root/share"
    cp "$loader" "$root/lib/wine/wine"
    ln -s "$server" "$root/lib/wine/wineserver"
    ln -s "$libraries" "$root/lib/"
    ln -s /usr/share/wine "$root/share/"
    printf '#!/bin/sh\nexec qemu-i386 "$@"\n' >"$root/lib/wine/wine-preloader"
    chmod +x "$root/lib/wine/wine-preloader"
    # Given all 4 GiB, qemu spends minutes on Wine's reservation of the upper half.
    QEMU_RESERVED_VA=0x82000000 qemu-i386 "$root/lib/wine/wine" "$@"
}

make_bare_prefix
if "$loader" --version &>/dev/null; then
    "$loader" "$@"
else
    run_emulated "$@"
fi
