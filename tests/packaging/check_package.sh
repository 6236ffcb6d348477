#!/bin/sh
# Builds the Debian package from the build tree, checks its control fields and
# its files, validates the desktop entry, metainfo, user service and the whole
# package (lintian, when installed: errors fail), then extracts it into a
# temporary folder and runs the extracted programs there: echoplumed lists
# the inputs of a private PulseAudio daemon and records MP3 (which needs the
# encoder library found beside the installed program) while the extracted
# echoplume-listen receives the stream.
set -eu
source=$1
build=$2
libdir=$3
port=57010

unset PULSE_SERVER
work=$(mktemp -d "${TMPDIR:-/tmp}/echoplume-package-XXXXXX")
server_pid=
listen_pid=
cleanup() {
  for pid in $server_pid $listen_pid; do
    kill "$pid" 2>/dev/null || true
  done
  [ -z "${PULSE_SERVER:-}" ] || "$source/scripts/pulse-private.sh" stop
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $1"
  exit 1
}
# Polls for a condition (a shell command) for up to $1 seconds.
wait_for() {
  seconds=$1
  shift
  tries=$((seconds * 10))
  while ! eval "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

# The package.
cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/cpack/echoplume-server_*_"$(dpkg --print-architecture)".deb)
info=$(dpkg-deb --info "$deb")
field() {
  printf '%s\n' "$info" | sed -n "s/^ $1: //p"
}
[ "$(field Package)" = echoplume-server ] || fail "package name: $(field Package)"
[ "$(field Section)" = sound ] || fail "section: $(field Section)"
# Dependencies as dpkg-shlibdeps found them in the programs and libraries.
for library in libc6 libstdc++6 libenet7 libopus0 libpulse0 libmp3lame0 libqt6core6 libqt6widgets6; do
  field Depends | tr ',' '\n' | grep -q "^ *$library\b" || fail "Depends lacks $library: $(field Depends)"
done

contents=$(dpkg-deb --contents "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')
for file in \
  usr/bin/EchoplumeServer usr/bin/echoplumed usr/bin/echoplume-listen \
  usr/lib/echoplume/liblame_enc.so \
  "usr/$libdir/libPrefstash.so.1.0.0" "usr/$libdir/libPrefstash.so.1 -> libPrefstash.so.1.0.0" \
  "usr/$libdir/libPrefstash.so -> libPrefstash.so.1" usr/include/Prefstash/settings.h \
  usr/share/applications/EchoplumeServer.desktop \
  usr/share/icons/hicolor/48x48/apps/echoplume-server.png \
  usr/share/icons/hicolor/scalable/apps/echoplume-server.svg \
  usr/share/metainfo/org.echoplume.server.metainfo.xml \
  usr/share/man/man1/EchoplumeServer.1.gz usr/share/man/man1/echoplumed.1.gz \
  usr/share/man/man1/echoplume-listen.1.gz \
  usr/lib/systemd/user/echoplumed.service \
  usr/share/doc/echoplume-server/copyright usr/share/doc/echoplume-server/changelog.gz; do
  printf '%s\n' "$contents" | grep -qxF "./$file" || fail "the package lacks $file"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
for program in EchoplumeServer echoplumed echoplume-listen; do
  readelf -d "$root/usr/bin/$program" | grep -q 'R[UN]*PATH' && fail "$program carries a run path"
done

# The files a desktop, a software centre and systemd read.
desktop-file-validate "$root/usr/share/applications/EchoplumeServer.desktop" ||
  fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.echoplume.server.metainfo.xml" \
  >"$work/appstream.log" 2>&1 || { cat "$work/appstream.log"; fail "appstreamcli validate"; }
unit=$root/usr/lib/systemd/user/echoplumed.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = /usr/bin/echoplumed ] || fail "ExecStart=$exec_start"
grep -qx 'Restart=on-failure' "$unit" || fail "the service does not restart on failure"
# systemd checks the program and the manual page the unit names: the extracted
# ones, in a copy of the unit that points there.
mkdir -m 700 "$work/runtime"
sed "s|^ExecStart=|ExecStart=$root|" "$unit" >"$work/runtime/echoplumed.service"
MANPATH=$root/usr/share/man XDG_RUNTIME_DIR=$work/runtime \
  systemd-analyze --user verify "$work/runtime/echoplumed.service" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "systemd-analyze verify"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify warns"; }
if command -v lintian >/dev/null; then
  lint=0
  lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || lint=$?
  grep -v 'running with root privileges' "$work/lintian.log" || true
  [ "$lint" -eq 0 ] || fail "lintian reports errors"
else
  echo "lintian is not installed: not run"
fi

# The extracted programs, against a private PulseAudio daemon (a 440 Hz tone
# plays on its default sink), with no library path that could lead elsewhere.
unset LD_LIBRARY_PATH
export XDG_CONFIG_HOME="$work/config" ECHOPLUME_SERVER_PORT=$port
pulse=$("$source/scripts/pulse-private.sh" start) || fail "no private PulseAudio daemon"
eval "$pulse"
for program in EchoplumeServer echoplume-listen; do
  "$root/usr/bin/$program" -h | grep -q "^Usage: $program" || fail "$program -h"
done
"$root/usr/bin/echoplumed" -l >"$work/inputs" || { cat "$work/inputs"; fail "echoplumed -l"; }
grep -qx '1: Speakers' "$work/inputs" || { cat "$work/inputs"; fail "echoplumed -l lists no Speakers"; }

mp3=$work/out.mp3
wav=$work/listen.wav
"$root/usr/bin/echoplumed" -r "$mp3" >"$work/server.log" 2>&1 &
server_pid=$!
wait_for 20 grep -qxF "'Recording to $mp3'" "$work/server.log" ||
  { cat "$work/server.log"; fail "echoplumed -r did not start recording"; }
"$root/usr/bin/echoplume-listen" -s 127.0.0.1 -o "$wav" >"$work/listen.log" 2>&1 &
listen_pid=$!
# A second of sound in both files: 160 kbit/s of MP3, 44100 frames of 4 bytes.
size() {
  stat -c %s "$1" 2>/dev/null || echo 0
}
wait_for 30 '[ "$(size "$mp3")" -ge 20000 ] && [ "$(size "$wav")" -ge 176444 ]' ||
  { cat "$work/listen.log" "$work/server.log"; fail "no second of sound recorded and received"; }
stop() {
  kill -TERM "$1"
  status=0
  wait "$1" || status=$?
  [ "$status" -eq 0 ] || { cat "$work/$2.log"; fail "$2 ended with $status"; }
}
stop "$listen_pid" listen
listen_pid=
stop "$server_pid" server
server_pid=
grep -q 'Error loading' "$work/server.log" && { cat "$work/server.log"; fail "no encoder library"; }
probe() {
  ffprobe -v error -show_entries "$2" -of default=noprint_wrappers=1:nokey=1 "$1"
}
[ "$(probe "$mp3" stream=codec_name)" = mp3 ] || fail "the recording is not MP3"
[ "$(probe "$mp3" stream=sample_rate)" = 44100 ] || fail "the recording is not at 44100 Hz"
for file in "$mp3" "$wav"; do
  awk "BEGIN { exit !($(probe "$file" format=duration) >= 0.9) }" || fail "$file is too short"
done
echo "package: $(basename "$deb"), $(field Installed-Size) KiB installed; extracted programs work"
