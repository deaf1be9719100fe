# Sourced by the README's commands: installs the Debian packages that are missing.
# apt-get update runs only when something is missing, so a ready machine stays offline.

# ensure_packages pkg...: installs every package of the list that is not installed yet.
# A name written command=pkg stands for a program: it is taken as present when
# the command is on PATH however it came there (Node.js from another source
# brings its own npm, which Debian's npm package conflicts with).
ensure_packages() {
  local missing=()
  for pkg in "$@"; do
    if [[ "$pkg" == *=* ]]; then
      command -v "${pkg%%=*}" >/dev/null 2>&1 || missing+=("${pkg#*=}")
      continue
    fi
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# What building Firmbook needs (see the README for why each one is there).
BUILD_PACKAGES=(g++ cmake ninja-build qt6-base-dev qt6-tools-dev qt6-l10n-tools libcurl4-openssl-dev nlohmann-json3-dev libicu-dev)
# The package test makes the Debian package with CPack, whose DEB generator needs
# file (and dpkg-dev's dpkg-shlibdeps); the accessibility check asks the server with curl.
TEST_PACKAGES=(libgtest-dev clang++=clang chromium python3-aiosmtpd python3-vobject dpkg-dev file curl node=nodejs npm=npm)
# What the desktop program needs to show its texts (a font with Chinese characters,
# and Qt's own texts, such as Yes and No, in the operator's language).
RUN_PACKAGES=(fonts-wqy-microhei qt6-translations-l10n)
SCREENSHOT_PACKAGES=(xvfb xauth xdotool imagemagick chromium curl)
PACKAGE_PACKAGES=(dpkg-dev file lintian)
