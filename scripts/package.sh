#!/usr/bin/env bash
# Installs what is missing, builds, and makes the Debian package of the
# programs: build/package/echoplume-server_VERSION_ARCH.deb (or under
# $ECHOPLUME_BUILD_DIR). Extra arguments go to cpack.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
build=${ECHOPLUME_BUILD_DIR:-$top/build}
mkdir -p "$build/package"
log=$build/package/cpack.log
if ! cpack --config "$build/CPackConfig.cmake" -B "$build/package" "$@" >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
sed -n 's/^CPack: - package: \(.*\) generated\.$/Package: \1/p' "$log"
