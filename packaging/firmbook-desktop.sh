#!/bin/sh
# Starts the Firmbook desktop program in the user's data folder, where its
# database firmbook.zdb lives, with the web pages' static files beside it.
set -e
folder="${XDG_DATA_HOME:-$HOME/.local/share}/firmbook"
mkdir -p "$folder"
cd "$folder"
static="$(dirname "$0")/../share/firmbook/web"
for file in index.html header.jpg; do
  [ -e "$file" ] || [ ! -e "$static/$file" ] || ln -s "$(cd "$static" && pwd)/$file" "$file"
done
exec "$(dirname "$0")/firmbook" "$@"
