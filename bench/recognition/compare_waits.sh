#!/usr/bin/env bash
# Wait settings of the recogniser's compute threads side by side: bench_two_lanes once on an idle
# machine and once beside BUSY spinning processes for each setting, the settings taken in turn so
# that drifts of a shared machine fall on all of them alike, then one table of every run.
#   bench/recognition/compare_waits.sh BENCH SECONDS BUSY SETTING...
# A SETTING is "program" (the program's own wait and time slice) or words that change them:
# NAME=VALUE put into the environment, e.g. GOMP_SPINCOUNT=300000 (libgomp's default) or
# OMP_WAIT_POLICY=passive, and bench_two_lanes flags, e.g. --kernel-slices; today's program, for
# one, is "GOMP_SPINCOUNT=300000 --kernel-slices".
set -euo pipefail
bench=$1 seconds=$2 busy=$3
shift 3
rows=()
for setting in "$@"; do
  for load in 0 "$busy"; do
    environment=() flags=()
    for word in $setting; do
      case $word in
        program) ;;
        --*) flags+=("$word") ;;
        *) environment+=("$word") ;;
      esac
    done
    output=$(env -u GOMP_SPINCOUNT -u OMP_WAIT_POLICY "${environment[@]}" \
      "$bench" "$seconds" --busy "$load" "${flags[@]}")
    wait_line="$(sed -n 's/^compute threads wait: *//p' <<<"$output"), slice \
$(sed -n "s/^compute threads' slice: *//p" <<<"$output")"
    finals=$(sed -n 's/^final jobs: *\([0-9]*\), lost before recognition: \([0-9]*\)/\2 of \1/p' <<<"$output")
    lag=$(sed -n 's/^lag to the final row (s): *median \(.*\), p90 \(.*\), worst \(.*\)/\1 \/ \2 \/ \3/p' <<<"$output")
    machine=$([[ $load == 0 ]] && echo idle || echo "$load busy processes")
    row="| $wait_line | $machine | $finals | $lag s |"
    echo "$row" >&2
    rows+=("$row")
  done
done
echo "| compute threads wait, slice | machine | finals lost | lag, end of utterance to final row: median / p90 / worst |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
