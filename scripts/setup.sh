#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Pendrel needs.
# Idempotent: when nothing is missing it prints nothing and changes nothing.
set -euo pipefail

PACKAGES=(
  # toolchain and test frameworks
  build-essential cmake ninja-build clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  pkg-config nodejs npm python3 openssl curl ca-certificates patch
  # libraries
  nlohmann-json3-dev libssl-dev libutf8proc-dev libfftw3-dev libbrotli-dev libgomp1
  libpulse-dev libwebkit2gtk-4.1-dev libgtk-3-dev libepoxy-dev
  # build tools: the icons are rendered from their SVG
  librsvg2-bin
  # run time: a face for the Chinese captions and picker entries
  fonts-noto-cjk
  # test services and tools
  pulseaudio pulseaudio-utils espeak-ng sox
  xvfb xauth libgl1-mesa-dri imagemagick x11-utils xdotool openbox xcompmgr
  chromium
)

missing=()
for package in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
# node and npm may come with the machine instead of from Debian
if command -v node >/dev/null && command -v npm >/dev/null; then
  kept=()
  for package in "${missing[@]}"; do
    [[ "$package" == nodejs || "$package" == npm ]] || kept+=("$package")
  done
  missing=("${kept[@]+"${kept[@]}"}")
fi
((${#missing[@]} == 0)) && exit 0

echo "setup: installing ${missing[*]}"
as_root=()
((EUID == 0)) || as_root=(sudo)
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
