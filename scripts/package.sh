#!/usr/bin/env bash
# Installs what is missing, builds Firmbook in release mode with Debian's
# hardening flags and makes the Debian package
# build/package/firmbook_<version>_amd64.deb with CPack, then runs lintian on
# it: an error fails the script; the warnings that stay are explained in
# packaging/lintian.md.
# Install it with: apt install ./build/package/firmbook_*_amd64.deb
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

build="$root/build/release"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake --build "$build"
mkdir -p "$root/build/package"
rm -f "$root"/build/package/*.deb
(cd "$root/build/package" && cpack --config "$build/CPackConfig.cmake")
deb="$(ls "$root"/build/package/firmbook_*.deb)"
ls -l "$deb"
# lintian says it should not run as root; the check is the same.
lintian --fail-on error --display-info "$deb"
