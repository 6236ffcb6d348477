#!/bin/sh
# Checks that the shared library exports the class Settings, its static member
# functions and its static data members, and no other symbol.
set -eu
lib=$1
exports=$(nm -DC --defined-only "$lib" | cut -d' ' -f3-)
status=0
for name in loadSettings \
  getWarn48kDone setWarn48kDone getMinToTray setMinToTray getInputSelect setInputSelect \
  getFileDialogEncOptMP3 setFileDialogEncOptMP3 getFileDialogTypeMP3 setFileDialogTypeMP3 \
  getEnableHotkeys setEnableHotkeys getVersionCheckTime setVersionCheckTime \
  getVersionCheckResponse setVersionCheckResponse \
  Warn48kDone MinToTray InputSelect FileDialogEncOptMP3 FileDialogTypeMP3 EnableHotkeys \
  VersionCheckTime VersionCheckResponse; do
  if ! printf '%s\n' "$exports" | grep -Eq "^Settings::$name(\(|\[|\$)"; then
    echo "not exported: Settings::$name"
    status=1
  fi
done
others=$(printf '%s\n' "$exports" | grep -v '^Settings::' || true)
if [ -n "$others" ]; then
  echo "exported besides Settings:"
  printf '%s\n' "$others"
  status=1
fi
[ "$status" -eq 0 ] && echo "libPrefstash.so exports exactly the class Settings"
exit "$status"
