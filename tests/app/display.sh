#!/bin/sh
# Starts or stops the private X server (with a window manager) that the program's tests share.
#   display.sh start STATE   writes the DISPLAY value to STATE
#   display.sh stop STATE
set -eu
action=$1
state=$2

case "$action" in
start)
  rm -f "$state" "$state.number" "$state.pids"
  Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$state.number" >/dev/null 2>&1 &
  echo $! >"$state.pids"
  for _ in $(seq 100); do
    grep -q . "$state.number" 2>/dev/null && break
    sleep 0.1
  done
  display=":$(head -n1 "$state.number")"
  [ "$display" != ":" ] || { echo "Xvfb did not start" >&2; exit 1; }
  DISPLAY=$display openbox >/dev/null 2>&1 &
  echo $! >>"$state.pids"
  for _ in $(seq 100); do
    DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break
    sleep 0.1
  done
  echo "$display" >"$state"
  ;;
stop)
  [ -f "$state.pids" ] && kill $(cat "$state.pids") 2>/dev/null || true
  rm -f "$state" "$state.number" "$state.pids"
  ;;
esac
