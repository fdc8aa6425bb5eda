#!/usr/bin/env bash
# Installs every Debian package Trevana builds, tests or runs with.
# Idempotent: when everything is present it prints nothing and returns at once.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev
  # domain libraries
  libeigen3-dev libfmt-dev libspdlog-dev nlohmann-json3-dev libcli11-dev
  libexiv2-dev libturbojpeg0-dev libjpeg62-turbo-dev libtiff-dev
  zlib1g-dev libzip-dev libcurl4-openssl-dev libssl-dev libcereal-dev
  # desktop
  qt6-base-dev qt6-base-dev-tools libgl-dev
  # the SVG image plugin: the style sheet's check mark is an SVG asset
  libqt6svg6
  # symbols the window's texts use (folder, satellite, info mark, full-width plus), for the
  # offscreen screenshots and tests
  fonts-noto-color-emoji fonts-symbola fonts-droid-fallback
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth
  # the desktop tried as users run it: a window manager under Xvfb, driven by keystrokes
  openbox xdotool
  libimage-exiftool-perl rtklib chromium libxml2-utils libxml2-dev gdal-bin
  # the Debian package: CPack reads the programs' library dependencies with dpkg-shlibdeps,
  # which needs `file`; the menu entry is checked with desktop-file-validate
  dpkg-dev file desktop-file-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
