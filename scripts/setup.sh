#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs (as root, only what is
# missing) and builds the given configuration.
#   scripts/setup.sh [release|asan|tsan]   (default: release)
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  g++ cmake ninja-build pkg-config make
  libcurl4-openssl-dev libssl-dev zlib1g-dev libminizip-dev libdeflate-dev libarchive-dev
  libpng-dev libfreetype-dev libsdl2-dev libgl-dev
  libgl1-mesa-dri libegl-mesa0 libglx-mesa0
  googletest libgtest-dev
  fonts-dejavu-core fonts-droid-fallback
  zenity xdg-utils
  xvfb xauth xdotool imagemagick x11-utils
  nginx-light libnginx-mod-http-echo python3 squashfs-tools
  python3-gi gir1.2-glib-2.0
  aria2 hyperfine curl unzip time
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

config="${1:-release}"
case "$config" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DSKYRELM_SANITIZE=ON) ;;
  tsan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DSKYRELM_TSAN=ON) ;;
  *) echo "setup: unknown configuration '$config'" >&2; exit 2 ;;
esac
cmake -S . -B "build/$config" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$config" -j "$(nproc)"
