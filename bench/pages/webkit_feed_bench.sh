#!/bin/sh
# Runs page_stream builds one after the other under an X server of its own, on the same stream,
# so builds can be compared side by side in one run.
#   webkit_feed_bench.sh DIR SECONDS NAME=PAGE_STREAM...
set -eu
dir=$(mkdir -p "$1" && cd "$1" && pwd)
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
tests=$here/../../tests
sh "$tests/app/display.sh" start "$dir/display"
trap 'sh "$tests/app/display.sh" stop "$dir/display"' EXIT
node "$here/stream_json.mjs" "$seconds" >"$dir/stream.json"
mkdir -p "$dir/run" "$dir/home"
chmod 700 "$dir/run"
for variant in "$@"; do
  name=${variant%%=*}
  env DISPLAY="$(cat "$dir/display")" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" \
    XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache" \
    XDG_DATA_HOME="$dir/home/.local/share" "${variant#*=}" "$dir/stream.json" 2>"$dir/$name.err" |
    sed "s/^/$name: /"
done
