#!/bin/sh
# Starts the Firmbook desktop program in the user's data folder, where its
# database firmbook.zdb lives; the program copies the web pages' static files
# there itself when they are missing.
set -e
folder="${XDG_DATA_HOME:-$HOME/.local/share}/firmbook"
mkdir -p "$folder"
cd "$folder"
exec "$(dirname "$0")/firmbook" "$@"
