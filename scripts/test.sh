#!/usr/bin/env bash
# Builds Pendrel and runs every test: the plain build (all tests), an AddressSanitizer and
# UndefinedBehaviorSanitizer build (unit tests), a ThreadSanitizer build (concurrency tests) and
# a clang build of the libFuzzer targets (a short bounded run). Each test starts and stops the
# services it needs (Xvfb, a private PulseAudio server, a local HTTPS server) itself.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
# configure_and_build DIR TARGET [cmake options...]
configure_and_build() {
  local dir=$1 target=$2
  shift 2
  cmake -S . -B "build/$dir" -G Ninja -DPENDREL_BENCH=OFF "$@" >/dev/null
  cmake --build "build/$dir" -j "$jobs" --target "$target"
}

configure_and_build release all
configure_and_build asan all -DPENDREL_SANITIZE=address
configure_and_build tsan pendrel_stress_tests -DPENDREL_SANITIZE=thread
configure_and_build fuzz all -DPENDREL_FUZZ=ON -DPENDREL_SANITIZE=address \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

ctest --test-dir build/asan -L unit -j "$jobs" --output-on-failure
ctest --test-dir build/tsan -L stress -j "$jobs" --output-on-failure
ctest --test-dir build/fuzz -j "$jobs" --output-on-failure
ctest --test-dir build/release -j "$jobs" --output-on-failure
