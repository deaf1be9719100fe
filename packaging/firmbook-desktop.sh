#!/bin/sh
# Starts the Firmbook desktop program in the user's data folder, where its
# database firmbook.zdb lives; the program copies the web pages' static files
# there itself when they are missing. --help and --version make no folder.
set -e
program="$(dirname "$0")/firmbook"
case "${1-}" in
-h | --help)
    cat <<'USAGE'
usage: firmbook-desktop [Qt option...]
  Runs firmbook in the user's data folder, $XDG_DATA_HOME/firmbook
  (~/.local/share/firmbook by default), made when missing, with the given
  options (firmbook --help lists them).
Exit status: firmbook's.
USAGE
    exit 0
    ;;
--version)
    version="$("$program" --version)"
    echo "firmbook-desktop ${version#firmbook }"
    exit 0
    ;;
esac
# A relative XDG_DATA_HOME is to be ignored, as the XDG base directories say.
case "${XDG_DATA_HOME-}" in
/*) data="$XDG_DATA_HOME" ;;
*) data="$HOME/.local/share" ;;
esac
mkdir -p "$data/firmbook"
cd "$data/firmbook"
exec "$program" "$@"
