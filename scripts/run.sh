#!/usr/bin/env bash
# Builds Pendrel and starts it; arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja >/dev/null
cmake --build build/release -j "$(nproc)" --target pendrel
exec build/release/app/pendrel "$@"
