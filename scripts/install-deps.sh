#!/usr/bin/env bash
# Installs every build, run and test dependency on Debian 12. Safe to re-run.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
PKGS=(
  build-essential cmake ninja-build pkg-config git ccache
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libspdlog-dev
  libturbojpeg0-dev libspng-dev libzip-dev libssl-dev libcurl4-openssl-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libnice-dev qt6-base-dev fonts-noto-cjk
  libxcb1-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-xtest0-dev libxcb-randr0-dev libxcb-xfixes0-dev
  libxcb-keysyms1-dev libxcb-xkb-dev libpulse-dev libspeexdsp-dev pulseaudio pulseaudio-utils
  ffmpeg xvfb x11-utils x11-apps x11-xserver-utils xdotool imagemagick xterm trayer xclip
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 nftables iptables util-linux procps
  coturn
  libhiredis-dev redis-server
  chromium
  x11vnc tigervnc-scraping-server
  g++-mingw-w64-x86-64-posix wine wine64
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The browser interop test drives Chromium from Node (playwright-core, which
# the test's CMake configure installs into the build folder). Node 20 or newer
# is wanted; Debian's own is older, so take it only when there is none.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
