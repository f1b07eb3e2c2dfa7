# shellcheck shell=bash
# Sourced by the other scripts: the Debian 12 packages that the project needs, and how to get them.

BUILD_PACKAGES=(cmake ninja-build g++ g++-mingw-w64-i686-win32 libgtest-dev libgmock-dev)
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
LINT_PACKAGES=(clang-format clang-tidy)
WINE_PACKAGES=(wine wine64 wine32:i386 qemu-user)

as_root() {
    if ((EUID == 0)); then
        "$@"
    else
        sudo "$@"
    fi
}

# install_missing PACKAGE...
# Needs neither root nor the network when all of them are installed.
install_missing() {
    local package missing=()
    for package in "$@"; do
        [[ $(dpkg-query --show --showformat='${db:Status-Status}' "$package" 2>/dev/null) == installed ]] ||
            missing+=("$package")
    done
    ((${#missing[@]} > 0)) || return 0

    echo "Installing ${missing[*]}"
    if [[ ${missing[*]} == *:i386* ]]; then
        as_root dpkg --add-architecture i386
    fi
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -qq --yes --no-install-recommends "${missing[@]}"
}
