#!/usr/bin/env bash
# Installs what is missing, builds Tavrin Host and starts it.
# Inside a desktop session (DISPLAY set) the host runs on that desktop. On a machine without a
# desktop it starts a private virtual X server with its own session bus and runs the host there,
# so its screen can still be paired with and streamed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${TAVRIN_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavrin-host
host="$PWD/$build/src/app/tavrin-host"

if [[ -n "${DISPLAY:-}" ]]; then
  exec "$host" "$@"
fi

workdir=$(mktemp -d /tmp/tavrin-run.XXXXXX)
cleanup() {
  [[ -n "${tray_pid:-}" ]] && kill "$tray_pid" 2>/dev/null || true
  [[ -n "${xvfb_pid:-}" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$workdir"
}
trap cleanup EXIT INT TERM

Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1920x1080x24 3>"$workdir/display" \
  >"$workdir/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s "$workdir/display" ]] && break
  sleep 0.1
done
if [[ ! -s "$workdir/display" ]]; then
  echo "tavrin-host: could not start a virtual X server (see $workdir/xvfb.log)" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$workdir/display")"
echo "tavrin-host: no desktop found; running on a private virtual X server $DISPLAY with its own session bus."
# The host lives in the tray: a tray host on the private screen shows its icon (and the panel
# it opens) to the devices that view this screen.
trayer --edge top --align right --widthtype pixel --width 96 --height 28 --transparent false \
  >"$workdir/trayer.log" 2>&1 &
tray_pid=$!
addresses=$(ip -o -4 addr show up scope global 2>/dev/null | awk '{print $2" "$4}' | sed 's#/.*##')
echo "tavrin-host: devices reach this host on TCP port 47800 at:"
if [[ -n "$addresses" ]]; then
  echo "$addresses" | sed 's/^/    /'
else
  echo "    127.0.0.1 (no network interface is up)"
fi
echo "tavrin-host: nobody sees this screen, so the pairing link and its QR code appear here until a device has paired."
dbus-run-session -- "$host" --pair-in-terminal "$@"
