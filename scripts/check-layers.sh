#!/bin/sh
# Checks that every folder of the host's sources includes only its own headers and those of the
# layers below it, so that no arrow runs upwards:
#   platform -> hostcore, protocol -> transport, rtc, features -> session -> app
# Usage: check-layers.sh [SRC_DIR]   (default: src beside this script). Exit 1 on any upward include.
set -u
src=${1:-$(dirname "$0")/../src}

allowed() {
  case $1 in
    platform) echo "platform" ;;
    hostcore) echo "platform hostcore" ;;
    protocol) echo "platform protocol" ;;
    transport) echo "platform hostcore protocol transport" ;;
    rtc) echo "platform hostcore protocol rtc" ;;
    features) echo "platform hostcore protocol features" ;;
    session) echo "platform hostcore protocol transport rtc features session" ;;
    app) echo "platform hostcore protocol transport rtc features session app" ;;
  esac
}

layers="platform hostcore protocol transport rtc features session app"
status=0
for layer in $layers; do
  [ -d "$src/$layer" ] || continue
  ok=$(allowed "$layer")
  for other in $layers; do
    case " $ok " in *" $other "*) continue ;; esac
    if grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]$other/" "$src/$layer" \
        --include='*.h' --include='*.cpp'; then
      echo "src/$layer may not include $other/ (it sits above or beside it)" >&2
      status=1
    fi
  done
done
[ "$status" = 0 ] && echo "every include runs downwards"
exit "$status"
