#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Tavrin Host needs.
# Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # sanitizer builds and fuzz targets (clang, its sanitizer and libFuzzer runtimes, symbolizer)
  clang libclang-rt-dev llvm ccache
  # wire messages, TLS, sockets, JSON, text
  libprotobuf-dev protobuf-compiler libssl-dev libasio-dev nlohmann-json3-dev libicu-dev
  # pairing and LAN advertising
  libqrencode-dev libavahi-client-dev avahi-daemon avahi-utils
  # X11: screen, input, cursor, displays, keyboard
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xtest0-dev libxcb-xfixes0-dev
  libxcb-damage0-dev libxcb-xkb-dev libxcb-dpms0-dev libxcb-screensaver0-dev
  libxcb-shape0-dev libxcb-xinput-dev
  libxkbcommon-dev libxkbcommon-x11-dev
  # video, audio, WebRTC
  libavcodec-dev libavutil-dev libswscale-dev libx264-dev libx265-dev libva-dev
  libpulse-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-nice gstreamer1.0-tools gstreamer1.0-libav
  # user interface
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-noto-cjk fonts-noto-color-emoji
  # MIME types of the files sent to a device (Qt's MIME database reads it)
  shared-mime-info
  # a tray host for the tray icon on a bare X server (run and end-to-end tests)
  trayer
  # clipboard images in every format the image readers know (TIFF, WebP...)
  qt6-image-formats-plugins
  # run and test environment: X server, D-Bus, PulseAudio, network namespaces
  xvfb xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils x11-utils xauth xdotool
  x11-xkb-utils xclip
  dbus dbus-x11 python3-dbusmock python3-gi dbus-daemon dbus-bin python3-dbus
  pulseaudio pulseaudio-utils sox
  iproute2 util-linux procps psmisc
  # device client for end-to-end tests
  python3 python3-protobuf python3-cryptography python3-aiortc python3-av python3-numpy
  zbar-tools imagemagick libglib2.0-bin
  # the panel driven as assistive technology would: the accessibility bus and its client
  at-spi2-core gir1.2-atspi-2.0
  # a libwebrtc receiver for the stream tests: headless Chromium over its DevTools protocol
  chromium python3-websocket
  # locale sources: tests compile a decimal-comma locale to check locale-independent numbers
  locales
  # screen shield and lock: window input shape, the label's font rendering, D-Bus signals
  libxcb-shape0-dev libfreetype-dev libfontconfig-dev libglib2.0-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${#missing[@]} missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
