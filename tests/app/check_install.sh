#!/bin/sh
# Installs the build into a temporary prefix and checks what a desktop finds
# there: the program, its desktop entry, and its icon at every size of the
# icon theme as a PNG of that size.
set -eu
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/echoplume-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() {
  echo "$1"
  exit 1
}
[ -x "$prefix/bin/EchoplumeServer" ] || fail "no bin/EchoplumeServer"
entry=$prefix/share/applications/EchoplumeServer.desktop
[ -f "$entry" ] || fail "no desktop entry"
grep -qx 'Exec=EchoplumeServer' "$entry" || fail "desktop entry does not start EchoplumeServer"
grep -qx 'Icon=echoplume-server' "$entry" || fail "desktop entry names another icon"
for size in 16 22 24 32 48 64 128 256; do
  icon=$prefix/share/icons/hicolor/${size}x${size}/apps/echoplume-server.png
  [ -f "$icon" ] || fail "no ${size}x${size} icon"
  # The PNG signature, then the IHDR chunk's width and height (big-endian).
  header=$(od -An -tx1 -N24 "$icon" | tr -d ' \n')
  [ "${header%"${header#????????????????}"}" = 89504e470d0a1a0a ] || fail "$icon is not a PNG"
  width=$((0x$(echo "$header" | cut -c33-40)))
  height=$((0x$(echo "$header" | cut -c41-48)))
  [ "$width" = "$size" ] && [ "$height" = "$size" ] || fail "$icon is ${width}x${height}"
done
[ -f "$prefix/share/icons/hicolor/scalable/apps/echoplume-server.svg" ] || fail "no scalable icon"
echo "installed: the program, its desktop entry and its icons"
