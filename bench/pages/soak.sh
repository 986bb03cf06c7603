#!/bin/sh
# Runs the soak under an X server (window manager, compositor) and a PulseAudio server of its
# own, started in DIR and stopped at the end, as the end-to-end test starts them.
#   soak.sh PAGE_SOAK DIR MINUTES [page_soak options...]
set -eu
soak=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
shift 2
tests=$(cd "$(dirname "$0")/../../tests" && pwd)
services=$dir/services
sh "$tests/e2e/services.sh" start "$services" "$tests"
trap 'sh "$tests/e2e/services.sh" stop "$services" "$tests"' EXIT
mkdir -p "$dir/run" "$dir/home/.config" "$dir/data"
chmod 700 "$dir/run"
env DISPLAY="$(cat "$services/display")" HOME="$dir/home" XDG_DATA_HOME="$dir/data" \
  XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache" \
  XDG_RUNTIME_DIR="$dir/run" PULSE_SERVER="unix:$services/pulse/run/pulse/native" \
  "$soak" "$services/pulse/speech.wav" "$@"
