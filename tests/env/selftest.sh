#!/usr/bin/env bash
# Self-tests of the test environment.
#   selftest.sh x|xorg|pulse|netns|lan|folders   checks one service; run inside with-env.sh
#   selftest.sh lifecycle|parallel           start with-env.sh themselves and check what it leaves behind
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
with_env="$here/with-env.sh"

fail() {
  echo "selftest: $*" >&2
  exit 1
}

expect_in() { # text pattern what
  grep -qE -- "$2" <<<"$1" || fail "$3: expected /$2/ in:"$'\n'"$(head -n 30 <<<"$1")"
}

check_folders() {
  [[ -n "${TAVRIN_ENV_DIR:-}" && -d "$TAVRIN_ENV_DIR" ]] || fail "TAVRIN_ENV_DIR is not set"
  local var
  for var in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR TMPDIR; do
    [[ "${!var:-}" == "$TAVRIN_ENV_DIR"/* && -d "${!var:-}" ]] || fail "$var=${!var:-} is not inside the environment"
  done
  [[ "$(stat -c %a "$XDG_RUNTIME_DIR")" == 700 ]] || fail "XDG_RUNTIME_DIR is not 0700"
  [[ "$(stat -c %a "$TMPDIR")" == 700 ]] || fail "TMPDIR is not 0700"
}

check_x() {
  [[ "${DISPLAY:-}" =~ ^:[0-9]+$ ]] || fail "DISPLAY=${DISPLAY:-} is not a local display"
  [[ -z "${WAYLAND_DISPLAY:-}" ]] || fail "WAYLAND_DISPLAY is still set"
  local info
  info="$(xdpyinfo -queryExtensions)" || fail "xdpyinfo cannot reach $DISPLAY"
  expect_in "$info" "dimensions: +${1}x${2} pixels" "screen size"
  expect_in "$info" "depth of root window: +24 planes" "root depth"
  local ext
  for ext in RANDR XTEST MIT-SHM XFIXES DAMAGE XKEYBOARD MIT-SCREEN-SAVER; do
    expect_in "$info" "^ +$ext " "extension $ext"
  done
  expect_in "$(xrandr --listmonitors)" "^Monitors: 1$" "monitor list"
  # X key codes are evdev codes + 8 (KEY_UP 103, KEY_A 30).
  local keys
  keys="$(xmodmap -pk)"
  expect_in "$keys" "^ +111[[:space:]]+0xff52 \(Up\)" "key code of Up"
  expect_in "$keys" "^ +38[[:space:]]+0x0061 \(a\)" "key code of a"
}

check_xorg() {
  check_x 1920 1080
  local outputs
  outputs="$(xrandr)"
  expect_in "$outputs" "^DUMMY0 connected primary 1920x1080\+0\+0" "first output"
  expect_in "$outputs" "^DUMMY1 disconnected" "spare output"
  # A second display beside the first one, with a mode of our own, then a monitor over part of it.
  xrandr --newmode tavrin_1000x700 57.25 1000 1056 1152 1304 700 703 713 733 -hsync +vsync || fail "newmode"
  xrandr --addmode DUMMY1 tavrin_1000x700 || fail "addmode"
  xrandr --output DUMMY1 --mode tavrin_1000x700 --right-of DUMMY0 || fail "enabling DUMMY1"
  xrandr --setmonitor tavrin-virtual 800/200x600/150+1920+0 none || fail "setmonitor"
  local monitors
  monitors="$(xrandr --listmonitors)"
  expect_in "$monitors" "^Monitors: 3$" "monitors after the changes"
  expect_in "$monitors" "DUMMY1 1000/[0-9]+x700/[0-9]+\+1920\+0" "added output"
  expect_in "$monitors" "tavrin-virtual 800/200x600/150\+1920\+0" "added monitor"
  expect_in "$(xdpyinfo)" "dimensions: +2920x1080 pixels" "screen grown to both outputs"
  xrandr --delmonitor tavrin-virtual || fail "delmonitor"
  xrandr --output DUMMY1 --off || fail "disabling DUMMY1"
  expect_in "$(xrandr --listmonitors)" "^Monitors: 1$" "monitors after undoing"
}

check_pulse() {
  [[ "${PULSE_SERVER:-}" == "unix:$TAVRIN_ENV_DIR/"* ]] || fail "PULSE_SERVER=${PULSE_SERVER:-} is not private"
  local info
  info="$(pactl info)" || fail "pactl cannot reach $PULSE_SERVER"
  expect_in "$info" "^Default Sink: tavrin_null$" "default sink"
  expect_in "$info" "^Default Source: tavrin_null.monitor$" "default source"
  # A sink loaded later (as a test loads "BlackHole 2ch") leaves the default alone.
  pactl load-module module-null-sink sink_name=later \
    "sink_properties='device.description=\"BlackHole 2ch\"'" >/dev/null || fail "loading a second sink"
  expect_in "$(pactl info)" "^Default Sink: tavrin_null$" "default sink after loading another"
  expect_in "$(pactl list sinks short)" "tavrin_null.*48000Hz" "null sink rate"
  # The monitor of the default sink records.
  local bytes
  bytes="$(timeout 5 parec --device=tavrin_null.monitor --raw --rate=48000 --channels=2 2>/dev/null |
    head -c 19200 | wc -c)"
  ((bytes == 19200)) || fail "recording from the null sink's monitor gave $bytes bytes"
}

check_netns() {
  local links
  links="$(ip -o link)"
  [[ "$(wc -l <<<"$links")" == 1 ]] || fail "more than one link:"$'\n'"$links"
  expect_in "$links" "^1: lo: <LOOPBACK,UP" "loopback up"
  expect_in "$(ip -o -4 addr)" "lo +inet 127.0.0.1/8" "loopback address"
}

check_lan() {
  expect_in "$(ip -o link show eth0)" "^[0-9]+: eth0@lan-peer: <[^>]*\bUP\b" "eth0 up"
  expect_in "$(ip -o -4 addr show eth0)" "eth0 +inet 192.168.77.2/24" "eth0's address"
  expect_in "$(ip -o link show lo)" "^1: lo: <LOOPBACK,UP" "loopback up"
}

# Every process with-env.sh started (pid and name, one a line) is gone, and so is its folder.
check_gone() { # services-copy env-dir
  local pid name
  [[ -s "$1" ]] || fail "no service list in $1"
  while read -r pid name; do
    if [[ -e "/proc/$pid" ]]; then
      fail "$name (pid $pid) still runs: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
    fi
  done <"$1"
  [[ ! -e "$2" ]] || fail "the environment folder $2 is left behind"
  local leftover
  # The bracket keeps grep's own command line from matching.
  leftover="$(grep -ls -- "${2%.*}[.]${2##*.}" /proc/[0-9]*/cmdline 2>/dev/null)"
  [[ -z "$leftover" ]] || fail "processes still name $2: $leftover"
}

# Run inside the environment: copies the service list and environment facts to an outside folder.
report_env() { # out-dir
  cp "$TAVRIN_ENV_DIR/services" "$1/services"
  printf '%s\n' "$TAVRIN_ENV_DIR" >"$1/dir"
  printf '%s\n' "${DISPLAY:-}" >"$1/display"
}

check_lifecycle() {
  local rc
  out="$(mktemp -d)"
  trap 'rm -rf "$out"' EXIT

  # The command's exit status comes back; a command that cannot run gives 127; a bad flag gives 2.
  "$with_env" --x --dbus -- sh -c 'exit 7'
  rc=$?
  ((rc == 7)) || fail "exit status $rc, expected 7"
  "$with_env" --pulse -- /nonexistent/command 2>/dev/null
  rc=$?
  ((rc == 127)) || fail "missing command gave $rc, expected 127"
  "$with_env" --bogus -- true 2>/dev/null
  rc=$?
  ((rc == 2)) || fail "unknown flag gave $rc, expected 2"

  # Standard input reaches the command; the caller's HOME is kept on request.
  [[ "$(echo through | "$with_env" --dbus -- cat)" == through ]] || fail "stdin does not reach the command"
  [[ "$(TAVRIN_KEEP_HOME=1 "$with_env" --x -- sh -c 'echo "$HOME"')" == "$HOME" ]] ||
    fail "TAVRIN_KEEP_HOME=1 did not keep HOME"

  # Services the caller did not ask for are unreachable, not the caller's.
  DISPLAY=:99 "$with_env" --dbus -- sh -c '[ -z "${DISPLAY:-}" ] && ! pactl info >/dev/null 2>&1 &&
    ! dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.ListNames >/dev/null 2>&1' || fail "an unrequested service was reachable"

  # A normal end leaves nothing running.
  "$with_env" --x --dbus --system-bus --pulse -- bash -c "$(declare -f report_env); report_env '$out'" ||
    fail "the environment did not start"
  check_gone "$out/services" "$(cat "$out/dir")"
  [[ ! -e "/tmp/.X$(cut -c2- "$out/display")-lock" ]] || fail "the X lock file is left behind"

  # TERM while the command runs: the command is stopped, every service too, status 128+15.
  rm -f "$out/services" "$out/dir" "$out/display"
  "$with_env" --xorg --dbus --system-bus --pulse --netns -- \
    bash -c "$(declare -f report_env); echo \$\$ >'$out/command'; report_env '$out'; exec sleep 600" &
  local pid=$! i
  for ((i = 0; i < 600; i++)); do
    [[ -s "$out/display" ]] && break
    sleep 0.05
  done
  [[ -s "$out/display" ]] || fail "the environment did not start in time"
  kill -TERM "$pid"
  wait "$pid"
  rc=$?
  ((rc == 143)) || fail "status after TERM was $rc, expected 143"
  check_gone "$out/services" "$(cat "$out/dir")"
  [[ ! -e "/proc/$(cat "$out/command")" ]] || fail "the command survived TERM"
}

check_parallel() {
  local i rc=0
  base="$(mktemp -d)"
  trap 'rm -rf "$base"' EXIT
  local pids=()
  for i in 1 2 3 4; do
    mkdir "$base/$i"
    local x=--x
    ((i % 2)) || x=--xorg
    "$with_env" "$x" --dbus --system-bus --pulse --netns -- bash -c "
      $(declare -f fail expect_in check_folders check_x check_netns report_env)
      check_folders && check_x 1920 1080 && check_netns &&
      '$here/check_buses.py' session && '$here/check_buses.py' system &&
      pactl info | grep -q '^Default Sink: tavrin_null$' && report_env '$base/$i'
    " >"$base/$i/log" 2>&1 &
    pids+=("$!")
  done
  for i in 1 2 3 4; do
    if ! wait "${pids[$((i - 1))]}"; then
      echo "selftest: instance $i failed:" >&2
      cat "$base/$i/log" >&2
      rc=1
    fi
  done
  ((rc == 0)) || exit 1
  local displays
  displays="$(cat "$base"/*/display | sort -u | wc -l)"
  ((displays == 4)) || fail "the four instances shared X displays: $(cat "$base"/*/display | tr '\n' ' ')"
  for i in 1 2 3 4; do
    check_gone "$base/$i/services" "$(cat "$base/$i/dir")"
  done
}

case "${1:-}" in
  folders) check_folders ;;
  x) check_folders && check_x "${2:-1920}" "${3:-1080}" ;;
  xorg) check_xorg ;;
  pulse) check_pulse ;;
  netns) check_netns ;;
  lan) check_lan ;;
  lifecycle) check_lifecycle ;;
  parallel) check_parallel ;;
  *) fail "usage: selftest.sh folders|x|xorg|pulse|netns|lan|lifecycle|parallel" ;;
esac || exit 1
echo "selftest: ${1} ok"
