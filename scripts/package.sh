#!/usr/bin/env bash
# Installs what is missing, builds Firmbook in release mode and makes the
# Debian package build/package/firmbook_<version>_amd64.deb with CPack.
# Install it with: apt install ./build/package/firmbook_*_amd64.deb
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
cmake --build "$build"
mkdir -p "$root/build/package"
(cd "$root/build/package" && cpack --config "$build/CPackConfig.cmake")
ls -l "$root"/build/package/*.deb
