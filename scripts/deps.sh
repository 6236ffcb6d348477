#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with.
# Idempotent: prints nothing and touches nothing when every package is there.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config
  # libraries
  libenet-dev libopus-dev qt6-base-dev libpulse-dev libmp3lame-dev libcurl4-openssl-dev
  # tests: GoogleTest, a private sound server and its tools, network namespaces
  libgtest-dev libgmock-dev pulseaudio pulseaudio-utils iproute2 util-linux
  # tests: PipeWire with its PulseAudio server, on a private session bus
  pipewire pipewire-pulse wireplumber dbus-daemon
  # tests: an independent reader of the recordings (ffprobe, ffmpeg)
  ffmpeg
  # the desktop program: its dialog font (Arial resolves to Liberation Sans),
  # and the art rendered from SVG at build time
  fonts-liberation librsvg2-bin
  # the desktop program's global hotkeys: key grabs on X11 through xcb
  libxcb1-dev
  # the desktop program natively on Wayland (Qt's Wayland platform)
  qt6-wayland
  # tests of the desktop program on a real X server: Xvfb, a window manager,
  # a tray host, input and window control
  xvfb openbox trayer xdotool x11-utils x11-xserver-utils
  # tests of the desktop program on a real Wayland compositor (weston's
  # headless back end), and the stand-ins of the desktop portal and the tray
  # watcher on a private session bus
  weston python3-dbus python3-gi
  # tests of the version check: a local HTTPS server and its test certificates
  python3 openssl
  # the Debian package (scripts/package.sh): CPack's dependency lookup; its
  # test validates the desktop entry, the metainfo, the user service and the
  # package
  dpkg-dev file desktop-file-utils appstream systemd lintian
  # the web listener: HTTP and WebSocket (Boost.Beast), the QR code of its address
  libboost-dev libqrencode-dev
  # tests of the listening page: headless Chromium driven by Selenium, and a
  # reader of the QR code the window shows
  chromium chromium-driver python3-selenium zbar-tools
  # benchmarks
  libbenchmark-dev
  # the demo measures what arrived
  sox
)
# The page's Opus decoder comes from the npm registry at build time; Debian's
# npm where no npm is installed (Node.js from elsewhere brings its own).
command -v npm >/dev/null || packages+=(npm)
# Extra packages a caller needs besides these (benchmarks, the fuzzer).
if [ "$#" -gt 0 ]; then
  packages+=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Wait for another package manager run to finish instead of failing on its lock.
apt=(apt-get -o DPkg::Lock::Timeout=600)
"${sudo[@]}" "${apt[@]}" update -qq
"${sudo[@]}" "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
