#!/usr/bin/env bash
# Installs the Debian 12 packages the viewer needs to build, run and test.
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins qt6-wayland libgl-dev
  libfontconfig-dev libjpeg62-turbo-dev libpng-dev libisal-dev libtiff-dev libjpeg-turbo-progs libwmf-dev libemf2svg-dev fonts-urw-base35
  libgtest-dev libgmock-dev libbenchmark-dev libgif-dev libwebp-dev
  libheif-dev libde265-0 libdav1d6 libaom3 libavcodec-dev libavcodec59 libavif-dev libavif15 libjxl-dev libheif-examples libjxl-tools
  liblcms2-dev liblcms2-utils libxcb1-dev libx11-dev libxext-dev libxtst-dev
  xvfb xdotool x11-utils imagemagick weston openbox tint2
  desktop-file-utils appstream dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The natural-order tests compare names under a real locale's collation.
if ! locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$'; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  dpkg-query -W -f='${Status}' locales 2>/dev/null | grep -q "install ok installed" ||
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends locales
  $sudo localedef -i en_US -f UTF-8 en_US.UTF-8
fi
