#!/usr/bin/env bash
# Starts or stops a private PulseAudio server for the audio integration tests, with its runtime
# folder, home and test sounds inside the given folder. No system daemon is touched.
#   pulse_server.sh start DIR   |   pulse_server.sh stop DIR
set -euo pipefail
action=$1
dir=$2
export XDG_RUNTIME_DIR=$dir/run HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config
export PULSE_SERVER=unix:$dir/run/pulse/native

stop_server() {
  if [[ -f $dir/server.pid ]]; then
    local pid
    pid=$(cat "$dir/server.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    rm -f "$dir/server.pid"
  fi
}

if [[ $action == stop ]]; then
  stop_server
  exit 0
fi

stop_server
rm -rf "$dir/run"
mkdir -p "$dir/run" "$dir/home/.config"
chmod 700 "$dir/run"
cat >"$dir/test.pa" <<'PA'
.fail
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speakers rate=48000 format=float32le channels=2 norewinds=1 sink_properties=device.description="Test\ Speakers"
load-module module-null-sink sink_name=micfeed rate=16000 format=s16le channels=1 norewinds=1
load-module module-remap-source master=micfeed.monitor source_name=mic source_properties=device.description="Test\ Microphone"
set-default-sink speakers
set-default-source mic
PA
pulseaudio --daemonize=no -n -F "$dir/test.pa" --exit-idle-time=-1 --disallow-exit \
  --use-pid-file=no --realtime=no --high-priority=no --log-target=file:"$dir/server.log" \
  </dev/null >/dev/null 2>&1 &
echo $! >"$dir/server.pid"

# Test sounds: speech between two pauses, and a steady tone.
espeak-ng -w "$dir/speech-raw.wav" "The train to London leaves tomorrow morning."
sox -q "$dir/speech-raw.wav" "$dir/speech.wav" pad 0.3 0.3
sox -q "$dir/speech.wav" -t raw -r 16000 -e floating-point -b 32 -c 1 "$dir/speech16k.f32"
sox -q -n -r 44100 -c 2 "$dir/tone.wav" synth 2 sine 440 vol 0.5

for _ in $(seq 200); do
  if pactl info >/dev/null 2>&1; then exit 0; fi
  kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || break
  sleep 0.05
done
echo "pulse_server.sh: the server did not come up; see $dir/server.log" >&2
exit 1
