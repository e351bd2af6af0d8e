#!/usr/bin/env bash
# Runs a command next to a private Avahi daemon that publishes on the loopback interface only.
# Meant to run inside with-env.sh --netns --system-bus (a private network namespace whose only
# link is lo, and a private system bus that the daemon registers on). The daemon's pid file and
# socket folder (/run/avahi-daemon) is a private tmpfs in a mount namespace of its own, so a
# daemon of the machine is neither seen nor disturbed.
#
#   with-avahi.sh command [args...]
set -uo pipefail

readonly self="${BASH_SOURCE[0]}"
[[ -n "${DBUS_SYSTEM_BUS_ADDRESS:-}" ]] || { echo "with-avahi: no private system bus" >&2; exit 125; }

if [[ "${TAVRIN_AVAHI_IN_MOUNTNS:-}" != "$$" ]]; then
  mkdir -p /run/avahi-daemon
  TAVRIN_AVAHI_IN_MOUNTNS=$$ exec unshare --mount --propagation private -- "$BASH" "$self" "$@"
  echo "with-avahi: cannot enter a mount namespace" >&2
  exit 125
fi
mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon || { echo "with-avahi: cannot mount /run/avahi-daemon" >&2; exit 125; }

ip link set lo up
ip link set lo multicast on

tmp="$(mktemp -d /tmp/tavrin-avahi.XXXXXXXX)"
cat >"$tmp/avahi-daemon.conf" <<'CONF'
[server]
host-name=tavrin-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
CONF

avahi-daemon --file="$tmp/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits \
  --no-proc-title >"$tmp/avahi.log" 2>&1 &
daemon=$!

stop() {
  kill -TERM "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  rm -rf -- "$tmp"
}
trap stop EXIT

# Ready once the daemon owns its bus name and has finished starting up.
for ((i = 0; i < 100; i++)); do
  if avahi-browse --all --terminate >/dev/null 2>&1; then break; fi
  kill -0 "$daemon" 2>/dev/null || { cat "$tmp/avahi.log" >&2; exit 125; }
  sleep 0.1
done
((i < 100)) || { echo "with-avahi: the daemon did not come up" >&2; cat "$tmp/avahi.log" >&2; exit 125; }

"$@"
status=$?
if ((status != 0)); then echo "--- avahi-daemon log" >&2; cat "$tmp/avahi.log" >&2; fi
exit "$status"
