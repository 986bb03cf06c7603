#!/usr/bin/env bash
# Builds Pendrel and starts it; arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja >/dev/null
cmake --build build/release -j "$(nproc)" --target pendrel
models=build/release/app/models
for file in ggml-small.bin tokenizer.json encoder_model_quantized.onnx decoder_model_quantized.onnx; do
  [[ -f "$models/$file" ]] || echo "run: $models/$file is missing; README.md, section Models, says where to get it"
done
exec build/release/app/pendrel "$@"
