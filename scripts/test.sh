#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds and tests every preset, and lints the library.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

# Not through git: a copy of the sources may come without its history.
sources() {
    find . \( -path ./build -o -path './.*' \) -prune -o -type f \( -name '*.h' -o -name '*.c' -o -name '*.cpp' \) -print
}

step() {
    printf '\n== %s (at %d s)\n' "$1" "$SECONDS"
}

install_missing "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" "${LINT_PACKAGES[@]}" "${WINE_PACKAGES[@]}"

step "Formatting"
sources | xargs clang-format --dry-run --Werror

for preset in host sanitize fuzz win32; do
    step "Preset $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset"
    ctest --preset "$preset" --parallel "$(nproc)"
done

# The library's sources that the native build compiles; the others have no compile command there.
step "Lint"
sources | grep '\.cpp$' | grep -Ev '^\./(tests|bench|examples|platform/windows)/' |
    while read -r file; do
        if grep -qF "${file#.}\"" build/host/compile_commands.json; then
            echo "$file"
        fi
    done | xargs -P "$(nproc)" -n 4 clang-tidy -p build/host --quiet 2>&1 | sed '/ warnings\? generated\.$/d'

step "Passed"
