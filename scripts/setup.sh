#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Plejer need.
# Idempotent: asks dpkg what is already installed and changes nothing when all is there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qt6-base-dev libgl-dev
  libmpg123-dev libsndfile1-dev libpulse-dev libvorbis-dev libopusfile-dev libsoxr-dev libpipewire-0.3-dev
  # a private PipeWire for the tests and benchmarks (never pipewire-audio-client-libraries:
  # it makes apt remove pulseaudio)
  pipewire pipewire-pulse wireplumber dbus-daemon
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  fonts-liberation
  pulseaudio pulseaudio-utils
  # the end-to-end tests: a private X server, clicks, window facts, screenshots
  xvfb xdotool x11-utils imagemagick
  # a FUSE file system whose reads never answer, for the file dialog's test
  fuse3 libfuse3-dev
  # validating the installed desktop entry and metainfo
  desktop-file-utils appstream
  # the desktop: the session bus the player offers MPRIS on, X11 window
  # properties, the window icon's PNGs (decoded with libpng), the SVG icon
  # for the test that checks them; tests drive MPRIS with playerctl
  libxcb1-dev libpng-dev libqt6svg6 dbus playerctl
  # the Debian package
  debhelper lintian devscripts
  # the fuzz target and the sanitizer build
  clang libclang-rt-14-dev
  # the tools users' files come from, and the reference decoders the
  # real-world tests compare with
  sox lame vorbis-tools opus-tools ffmpeg
  # the command-line reference player the benchmarks compare against
  mpg123 libx11-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
