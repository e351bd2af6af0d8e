#!/usr/bin/env bash
# Runs one command inside a private test environment and tears the environment down afterwards.
#
#   with-env.sh [--x] [--xorg] [--dbus] [--system-bus] [--pulse] [--netns] [--lan] -- command args...
#
# Every service is private to this run: its own temp folder (mktemp -d), an X display number the X
# server picks itself (-displayfd), buses and sound server on unix sockets inside the temp folder, no
# fixed ports or names, so any number of runs can go in parallel (ctest -j). Each service is started in
# its own session (setsid) and stopped by process group when the command ends or the script is
# interrupted; the exit status is the command's (125 when the environment itself could not be set up,
# 128+n when the script was stopped by signal n). See README.md in this folder for what is exported.
set -uo pipefail

readonly self="${BASH_SOURCE[0]}"
here="$(cd "$(dirname "$self")" && pwd)"
readonly here
readonly env_failure=125
readonly timeout_s="${TAVRIN_ENV_TIMEOUT:-60}"

usage() {
  cat <<'EOF'
usage: with-env.sh [--x] [--xorg] [--dbus] [--system-bus] [--pulse] [--netns] [--lan] -- command [args...]
  --x           Xvfb (TAVRIN_XVFB_SCREEN, default 1920x1080x24); DISPLAY
  --xorg        Xorg with the dummy driver (RandR modes and monitors can change); DISPLAY
  --dbus        private session bus with notification and ScreenSaver mocks; DBUS_SESSION_BUS_ADDRESS
  --system-bus  private system bus with the logind mock; DBUS_SYSTEM_BUS_ADDRESS
  --pulse       PulseAudio with a null sink as default; PULSE_SERVER, PULSE_RUNTIME_PATH
  --netns       run everything in a private network namespace with only lo up
  --lan         --netns with a LAN link too: eth0, 192.168.77.2/24, up
EOF
}

die() {
  echo "with-env: $*" >&2
  exit "$env_failure"
}

original_args=("$@")
want_x=0 want_xorg=0 want_dbus=0 want_system_bus=0 want_pulse=0 want_netns=0 want_lan=0
while (($#)); do
  case "$1" in
    --x) want_x=1 ;;
    --xorg) want_xorg=1 ;;
    --dbus) want_dbus=1 ;;
    --system-bus) want_system_bus=1 ;;
    --pulse) want_pulse=1 ;;
    --netns) want_netns=1 ;;
    --lan) want_netns=1 want_lan=1 ;;
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
    *) echo "with-env: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if ((!$#)); then
  usage >&2
  exit 2
fi
if ((want_x && want_xorg)); then
  echo "with-env: --x and --xorg are exclusive (one X server per run)" >&2
  exit 2
fi

# The network namespace comes first so that every service below lives inside it. unshare without --fork
# execs in place, so this process keeps its pid (and its parent keeps its child).
if ((want_netns)) && [[ "${TAVRIN_ENV_IN_NETNS:-}" != "$$" ]]; then
  unshare --net -- true 2>/dev/null || die "cannot create a network namespace (needs root or CAP_SYS_ADMIN)"
  TAVRIN_ENV_IN_NETNS=$$ exec unshare --net -- "$BASH" "$self" "${original_args[@]}"
fi
unset TAVRIN_ENV_IN_NETNS
if ((want_netns)); then
  ip link set lo up || die "cannot bring lo up in the private network namespace"
fi
# The address a host on a home network offers to devices. A veth pair, as the kernel may have no
# dummy driver; its far end stays down and has no address.
if ((want_lan)); then
  { ip link add eth0 type veth peer name lan-peer && ip addr add 192.168.77.2/24 dev eth0 &&
    ip link set eth0 up; } || die "cannot add the LAN link in the private network namespace"
fi

python=/usr/bin/python3
[[ -x "$python" ]] || python="$(command -v python3)"

# Socket paths must stay short (108 bytes), so a long TMPDIR is not used.
tmp_base="${TMPDIR:-/tmp}"
((${#tmp_base} <= 40)) || tmp_base=/tmp
tmp="$(mktemp -d "$tmp_base/tavrin-env.XXXXXXXX")" || die "cannot create a temp folder"
chmod 700 "$tmp"
export TAVRIN_ENV_DIR="$tmp"
readonly services_file="$tmp/services"
: >"$services_file"

service_pids=()
command_pid=

# Stops every service group: TERM to all groups, a short grace period, then KILL to what is left.
stop_services() {
  local i pid
  ((${#service_pids[@]})) || return 0
  for pid in "${service_pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null
  done
  for ((i = 0; i < 100; i++)); do
    local alive=0
    for pid in "${service_pids[@]}"; do
      if kill -0 -- "-$pid" 2>/dev/null; then alive=1; break; fi
    done
    ((alive)) || break
    sleep 0.05
  done
  for pid in "${service_pids[@]}"; do
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  service_pids=()
}

cleanup() {
  # Runs to its end (a few seconds at most) even when signals keep coming.
  trap - EXIT
  trap '' INT TERM HUP
  stop_services
  [[ -n "${x_lock:-}" ]] && rm -f -- "$x_lock"
  if [[ -n "${tmp:-}" && -d "$tmp" ]]; then
    rm -rf -- "$tmp"
  fi
}

# Hands the signal on to the command, gives it a moment to finish, and leaves with 128+n.
on_signal() {
  local signal=$1 number=$2 i
  if [[ -n "$command_pid" ]] && kill -0 "$command_pid" 2>/dev/null; then
    kill -s "$signal" "$command_pid" 2>/dev/null
    for ((i = 0; i < 100; i++)); do
      kill -0 "$command_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$command_pid" 2>/dev/null
    wait "$command_pid" 2>/dev/null
  fi
  exit $((128 + number))
}

trap cleanup EXIT
trap 'on_signal INT 2' INT
trap 'on_signal TERM 15' TERM
trap 'on_signal HUP 1' HUP

# start_service name log command...: starts the command as leader of its own session and process group.
started_pid=
start_service() {
  local name=$1 log=$2
  shift 2
  setsid "$@" >>"$log" 2>&1 </dev/null &
  started_pid=$!
  service_pids+=("$started_pid")
  echo "$started_pid $name" >>"$services_file"
}

service_failed() {
  local name=$1 log=$2
  echo "with-env: $name did not start; its log ($log):" >&2
  tail -n 40 "$log" >&2 2>/dev/null
  exit "$env_failure"
}

deadline=$((SECONDS + timeout_s))
check_deadline() {
  ((SECONDS < deadline)) || service_failed "$1" "$2"
}

# wait_line file pid name log: waits until the service wrote a full first line into file; prints it.
wait_line() {
  local file=$1 pid=$2 name=$3 log=$4 line
  while :; do
    if [[ -s "$file" ]] && IFS= read -r line <"$file" && [[ "$(tail -c1 "$file")" == "" ]]; then
      printf '%s\n' "$line"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || service_failed "$name" "$log"
    check_deadline "$name" "$log"
    sleep 0.02
  done
}

# ---------------------------------------------------------------------------------------------------
# Folders: HOME, every XDG folder and TMPDIR in the temp folder, unless the caller keeps its own.

no_bus="unix:path=$tmp/no-bus"
if [[ "${TAVRIN_KEEP_HOME:-}" != 1 ]]; then
  export HOME="$tmp/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
  export XDG_STATE_HOME="$HOME/.local/state" XDG_CACHE_HOME="$HOME/.cache"
  export XDG_RUNTIME_DIR="$tmp/runtime"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  chmod 700 "$HOME"
  # What the command and the programs it starts make in the temporary folder goes with the run.
  export TMPDIR="$tmp/tmp"
  mkdir -m 700 "$TMPDIR"
  # A test never reaches the desktop it was started from: services it did not ask for are unreachable.
  unset DISPLAY WAYLAND_DISPLAY XAUTHORITY PULSE_SERVER XDG_SESSION_ID XDG_SESSION_TYPE XDG_SEAT
  export DBUS_SESSION_BUS_ADDRESS="$no_bus" DBUS_SYSTEM_BUS_ADDRESS="$no_bus"
  export PULSE_SERVER="unix:$tmp/no-pulse" PULSE_CLIENTCONFIG="$tmp/pulse-client.conf"
fi
# Clients never start a sound server of their own.
printf 'autospawn = no\n' >"$tmp/pulse-client.conf"

# Services never contact the caller's buses or desktop (no D-Bus autolaunch through X).
service_env=(env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY
  DBUS_SESSION_BUS_ADDRESS="$no_bus" DBUS_SYSTEM_BUS_ADDRESS="$no_bus")

# ---------------------------------------------------------------------------------------------------
# X server

x_pid='' x_name='' x_command=()
if ((want_x)); then
  x_name=xvfb
  x_command=(Xvfb -screen 0 "${TAVRIN_XVFB_SCREEN:-1920x1080x24}" -noreset -nolisten tcp -dpi 96
    +extension RANDR +extension RENDER +extension GLX +extension COMPOSITE +extension MIT-SHM
    +extension XTEST +extension XFIXES +extension DAMAGE +extension MIT-SCREEN-SAVER +extension XKEYBOARD)
elif ((want_xorg)); then
  x_name=xorg
  mkdir "$tmp/xorg.conf.d"
  echo "# intentionally empty: only xorg.conf applies" >"$tmp/xorg.conf.d/00-empty.conf"
  # The dummy driver offers 16 RandR outputs (DUMMY0..DUMMY15) and accepts added modes; the frame
  # buffer may grow up to Virtual, so monitors can be added beside the first one.
  cat >"$tmp/xorg.conf" <<'EOF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "AutoBindGPU" "false"
  Option "DontVTSwitch" "true"
  Option "DontZap" "true"
EndSection

Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection

Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection

Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 7680 4320
    Modes "1920x1080" "1920x1200" "1680x1050" "1600x900" "1280x1024" "1280x720" "1024x768" "800x600"
  EndSubSection
EndSection
EOF
  # A seat other than seat0 keeps Xorg away from virtual terminals (no VT is opened or switched), and
  # setsid leaves it without a controlling terminal.
  x_command=(Xorg -config "$tmp/xorg.conf" -configdir "$tmp/xorg.conf.d" -logfile "$tmp/xorg.log"
    -seat seat-tavrin-env -noreset -nolisten tcp -novtswitch -dpi 96)
fi

# forget_service pid: drops a service that has already ended from the list of those to stop.
forget_service() {
  local pid=$1 kept=() p
  wait "$pid" 2>/dev/null
  for p in "${service_pids[@]}"; do
    [[ "$p" == "$pid" ]] || kept+=("$p")
  done
  service_pids=("${kept[@]}")
  awk -v pid="$pid" '$1 != pid' "$services_file" >"$services_file.new" && mv "$services_file.new" "$services_file"
}

# -displayfd alone finds a free display by trying to bind its sockets, and in a private network namespace
# every number looks free (the abstract sockets are per namespace); it also turns off the server's lock
# file. So the number is claimed here with the lock file X servers use, /tmp/.X<n>-lock (shared by all
# namespaces, created atomically; it names this script, which outlives the server), and -displayfd only
# reports when the server is ready. Numbers whose lock or socket exists are skipped, stale ones too.
x_lock=
claim_display() { # n
  local lock="/tmp/.X$1-lock" mine="$tmp/x-lock"
  [[ -e "$lock" || -e "/tmp/.X11-unix/X$1" ]] && return 1
  printf '%10d\n' "$$" >"$mine" && chmod 444 "$mine"
  ln -T "$mine" "$lock" 2>/dev/null || return 1
  x_lock="$lock"
}

release_display() {
  [[ -n "$x_lock" ]] && rm -f -- "$x_lock"
  x_lock=
}

start_x_server() {
  local n=$((100 + RANDOM % 4000)) attempt log line
  local display_file="$tmp/x-display"
  for ((attempt = 0; attempt < 200; attempt++, n++)); do
    claim_display "$n" || continue
    log="$tmp/$x_name-$n.log"
    : >"$display_file"
    start_service "$x_name" "$log" "${service_env[@]}" "${x_command[@]}" ":$n" -displayfd 3 3>"$display_file"
    x_pid=$started_pid
    while :; do
      if IFS= read -r line <"$display_file" && [[ -n "$line" && "$(tail -c1 "$display_file")" == "" ]]; then
        export DISPLAY=":$line"
        return 0
      fi
      if ! kill -0 "$x_pid" 2>/dev/null; then
        forget_service "$x_pid"
        release_display
        # A server without a lock file (another namespace's) may hold the number's sockets.
        grep -q "Cannot establish any listening sockets" "$log" || service_failed "X server" "$log"
        break
      fi
      check_deadline "X server" "$log"
      sleep 0.02
    done
  done
  service_failed "X server (no free display number)" "${log:-/dev/null}"
}

# ---------------------------------------------------------------------------------------------------
# Buses: one dbus-daemon each, listening on a socket in the temp folder, everything allowed.

start_bus() {
  local kind=$1 name=$2
  local config="$tmp/$name.conf" address_file="$tmp/$name.address"
  cat >"$config" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$kind</type>
  <listen>unix:path=$tmp/$name.socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
EOF
  : >"$address_file"
  start_service "$name" "$tmp/$name.log" "${service_env[@]}" dbus-daemon --nofork --nopidfile \
    --nosyslog --config-file="$config" --print-address=3 3>"$address_file"
}

session_bus_pid='' system_bus_pid=''
if ((want_dbus)); then
  start_bus session session-bus
  session_bus_pid=$started_pid
fi
if ((want_system_bus)); then
  start_bus system system-bus
  system_bus_pid=$started_pid
fi

# ---------------------------------------------------------------------------------------------------
# PulseAudio: no default.pa, only the native protocol on a socket here and one null sink.

pulse_pid=
pulse_dir="$tmp/pulse"
if ((want_pulse)); then
  mkdir -m 700 "$pulse_dir" "$pulse_dir/runtime" "$pulse_dir/state"
  printf 'default-sample-rate = 48000\n' >"$pulse_dir/daemon.conf"
  start_service pulseaudio "$pulse_dir/pulse.log" "${service_env[@]}" \
    HOME="$pulse_dir/state" XDG_CONFIG_HOME="$pulse_dir/state" XDG_RUNTIME_DIR="$pulse_dir/runtime" \
    PULSE_RUNTIME_PATH="$pulse_dir/runtime" PULSE_STATE_PATH="$pulse_dir/state" \
    PULSE_CONFIG="$pulse_dir/daemon.conf" \
    pulseaudio -n --daemonize=no --system=false --exit-idle-time=-1 --use-pid-file=no \
    --realtime=false --high-priority=false --log-target=stderr \
    -L "module-native-protocol-unix socket=$pulse_dir/native auth-anonymous=1" \
    -L "module-null-sink sink_name=tavrin_null rate=48000 sink_properties=device.description=tavrin_null"
  pulse_pid=$started_pid
fi

# ---------------------------------------------------------------------------------------------------
# The X server (buses and sound server start meanwhile), then readiness of the rest; the mocks go on the
# buses once these answer and DISPLAY is known.

if ((${#x_command[@]})); then
  start_x_server
  if ((want_xorg)); then
    # Without input devices Xorg keeps the "base" rules (xfree86 key codes); like Xvfb, and like a
    # desktop with evdev or libinput devices, X key codes are evdev codes + 8.
    setxkbmap -rules evdev -model pc105 -layout us >>"$tmp/xorg-keymap.log" 2>&1 ||
      service_failed "X keymap" "$tmp/xorg-keymap.log"
  fi
  unset WAYLAND_DISPLAY XAUTHORITY
  export XDG_SESSION_TYPE=x11
fi

mock_pids=() mock_names=() mock_buses=() mock_logs=()
start_mock() {
  local bus=$1 address=$2 bus_name=$3 log=$4 bus_var=DBUS_SESSION_BUS_ADDRESS
  shift 4
  [[ "$bus" == --system ]] && bus_var=DBUS_SYSTEM_BUS_ADDRESS
  start_service "$bus_name" "$log" env "$bus_var=$address" "$python" -m dbusmock "$bus" "$@"
  mock_pids+=("$started_pid") mock_names+=("$bus_name") mock_buses+=("$bus") mock_logs+=("$log")
}

if [[ -n "$session_bus_pid" ]]; then
  address="$(wait_line "$tmp/session-bus.address" "$session_bus_pid" "session bus" "$tmp/session-bus.log")" ||
    exit "$env_failure"
  export DBUS_SESSION_BUS_ADDRESS="$address"
  start_mock --session "$address" org.freedesktop.Notifications "$tmp/notifications.log" \
    --template notification_daemon
  start_mock --session "$address" org.freedesktop.ScreenSaver "$tmp/screensaver.log" \
    --template "$here/screensaver_mock.py"
fi
if [[ -n "$system_bus_pid" ]]; then
  address="$(wait_line "$tmp/system-bus.address" "$system_bus_pid" "system bus" "$tmp/system-bus.log")" ||
    exit "$env_failure"
  export DBUS_SYSTEM_BUS_ADDRESS="$address"
  start_mock --system "$address" org.freedesktop.login1 "$tmp/logind.log" --template logind
fi

if [[ -n "$pulse_pid" ]]; then
  export PULSE_SERVER="unix:$pulse_dir/native"
  export PULSE_RUNTIME_PATH="$pulse_dir/runtime"
  export PULSE_CLIENTCONFIG="$tmp/pulse-client.conf"
  until pactl info >/dev/null 2>&1; do
    kill -0 "$pulse_pid" 2>/dev/null || service_failed pulseaudio "$pulse_dir/pulse.log"
    check_deadline pulseaudio "$pulse_dir/pulse.log"
    sleep 0.02
  done
  # Configured as the default, so a sink a test loads later does not take over.
  pactl set-default-sink tavrin_null || service_failed pulseaudio "$pulse_dir/pulse.log"
fi

# name_owned bus_option name: true once the name has an owner on that bus.
name_owned() {
  dbus-send "$1" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$2" 2>/dev/null | grep -q 'boolean true'
}

for i in "${!mock_pids[@]}"; do
  until name_owned "${mock_buses[$i]}" "${mock_names[$i]}"; do
    kill -0 "${mock_pids[$i]}" 2>/dev/null || service_failed "${mock_names[$i]} mock" "${mock_logs[$i]}"
    check_deadline "${mock_names[$i]} mock" "${mock_logs[$i]}"
    sleep 0.02
  done
done

if [[ -n "$system_bus_pid" ]]; then
  # One active graphical session of the current user on seat0, as a desktop login would have.
  dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 \
    org.freedesktop.DBus.Mock.AddSession string:c1 string:seat0 "uint32:$(id -u)" \
    "string:$(id -un)" boolean:true >/dev/null || service_failed "logind mock" "$tmp/logind.log"
  export XDG_SESSION_ID=c1 XDG_SEAT=seat0
fi

# ---------------------------------------------------------------------------------------------------
# The command: in the background so that signals reach the traps at once; stdin stays the caller's.

"$@" <&0 &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=
exit "$status"
