#!/bin/sh
# Starts or stops the end-to-end test's own X server (with a window manager and a compositor,
# so the caption window's transparency shows) and its own PulseAudio server.
#   services.sh start|stop DIR TESTS_SOURCE_DIR
set -eu
action=$1
dir=$2
tests=$3

stop_services() {
  [ -f "$dir/compositor.pid" ] && kill "$(cat "$dir/compositor.pid")" 2>/dev/null || true
  rm -f "$dir/compositor.pid"
  bash "$tests/audio/pulse_server.sh" stop "$dir/pulse" || true
  sh "$tests/app/display.sh" stop "$dir/display"
}

case "$action" in
start)
  # What an earlier start left (a repeated run) goes first.
  stop_services
  mkdir -p "$dir"
  sh "$tests/app/display.sh" start "$dir/display"
  DISPLAY=$(cat "$dir/display") xcompmgr >/dev/null 2>&1 &
  echo $! >"$dir/compositor.pid"
  bash "$tests/audio/pulse_server.sh" start "$dir/pulse"
  ;;
stop)
  stop_services
  ;;
esac
