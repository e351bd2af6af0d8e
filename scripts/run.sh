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
# The private X server, tray host and session bus go only once the host has ended (the loop at
# the end waits for it), so that the host can give back what it changed on them.
cleanup() {
  local pid
  for pid in "${tray_pid:-}" "${bus_pid:-}" "${xvfb_pid:-}"; do
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  done
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The first line a helper writes to the file $1 (its display or address), waiting up to 10 s.
first_line() {
  for _ in $(seq 100); do
    [[ -s "$1" ]] && break
    sleep 0.1
  done
  [[ -s "$1" ]] && head -n1 "$1"
}

# Each helper runs in a session of its own: Ctrl+C or a closed terminal reaches this script, not
# them (the X server would reset on SIGHUP under the host).
setsid Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1920x1080x24 3>"$workdir/display" \
  >"$workdir/xvfb.log" 2>&1 &
xvfb_pid=$!
if ! display=$(first_line "$workdir/display"); then
  echo "tavrin-host: could not start a virtual X server (see $workdir/xvfb.log)" >&2
  exit 1
fi
export DISPLAY=":$display"
setsid dbus-daemon --session --nofork --nopidfile --address="unix:path=$workdir/bus" \
  --print-address=4 4>"$workdir/bus-address" >"$workdir/dbus.log" 2>&1 &
bus_pid=$!
if ! DBUS_SESSION_BUS_ADDRESS=$(first_line "$workdir/bus-address"); then
  echo "tavrin-host: could not start a session bus (see $workdir/dbus.log)" >&2
  exit 1
fi
export DBUS_SESSION_BUS_ADDRESS
echo "tavrin-host: no desktop found; running on a private virtual X server $DISPLAY with its own session bus."
# The host lives in the tray: a tray host on the private screen shows its icon (and the panel
# it opens) to the devices that view this screen.
setsid trayer --edge top --align right --widthtype pixel --width 96 --height 28 --transparent false \
  >"$workdir/trayer.log" 2>&1 &
tray_pid=$!

# The host prints with each link the addresses it offers, or why no device can reach it.
echo "tavrin-host: nobody sees this screen, so the pairing link and its QR code appear here until a device has paired."
# The host too runs in a session of its own; each Ctrl+C, kill or hangup of this script is
# passed on to it as the same signal, as a desktop's terminal would: the first quits it in
# order, later ones change nothing. The traps are set before the host starts, so that a signal
# in between is passed on as soon as it has started. A background job of a script starts with
# SIGINT ignored, which the host would keep: it starts with SIGINT at its default.
host_pid=
asked=
pass_on() {
  asked=$1
  if [[ -n "$host_pid" ]]; then kill -"$1" "$host_pid" 2>/dev/null || true; fi
}
trap 'pass_on INT' INT
trap 'pass_on TERM' TERM
trap 'pass_on HUP' HUP
setsid env --default-signal=INT "$host" --pair-in-terminal "$@" &
host_pid=$!
if [[ -n "$asked" ]]; then kill -"$asked" "$host_pid" 2>/dev/null || true; fi
status=0
while :; do
  # wait returns early, above 128, when one of those signals came; the host may still run.
  if wait "$host_pid"; then status=0; else status=$?; fi
  kill -0 "$host_pid" 2>/dev/null || break
done
exit "$status"
