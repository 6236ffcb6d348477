#!/bin/sh
# Installs the build into a temporary prefix and checks what a desktop finds
# there: the program, its desktop entry, and its icon at every size of the
# icon theme as a PNG of that size; and the rest of the installation: the
# other programs, the encoder library where the server looks for it,
# libPrefstash.so with its links, the manual pages, the metainfo, and the user
# service naming the server under this prefix.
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
for program in echoplumed echoplume-listen; do
  [ -x "$prefix/bin/$program" ] || fail "no bin/$program"
done
[ -f "$prefix/lib/echoplume/liblame_enc.so" ] || fail "no lib/echoplume/liblame_enc.so"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[ "$(readlink "$prefix/$libdir/libPrefstash.so")" = libPrefstash.so.1 ] || fail "no development link"
[ "$(readlink "$prefix/$libdir/libPrefstash.so.1")" = libPrefstash.so.1.0.0 ] || fail "no soname link"
[ -f "$prefix/$libdir/libPrefstash.so.1.0.0" ] || fail "no libPrefstash.so.1.0.0"
for page in EchoplumeServer echoplumed echoplume-listen; do
  gzip -dc "$prefix/share/man/man1/$page.1.gz" | grep -q "^\.TH " || fail "no manual page of $page"
done
[ -f "$prefix/share/metainfo/org.echoplume.server.metainfo.xml" ] || fail "no metainfo"
unit=$prefix/lib/systemd/user/echoplumed.service
grep -qxF "ExecStart=$prefix/bin/echoplumed" "$unit" || fail "the user service starts $(grep ExecStart "$unit")"
echo "installed: the programs, libraries, desktop entry, icons, manual pages, metainfo and user service"
