// Recognition time of one job on a random-weight model of the real small dimensions: the encoder
// context sized to the job against the full 30 s window. Random weights never end decoding by
// themselves, so every run is cut to one text token, which leaves the encoder's share in view.
// Also the model's load time with the check of the file before it and without, and the check
// alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "bench/recognition/decode_limit.h"
#include "recognition/model_file.h"
#include "recognition/recogniser.h"
#include "recognition/transcription.h"

namespace {

constexpr int DECODED_TOKENS = 1;

Recogniser& small_model() {
  static Recogniser recogniser = [] {
    auto loaded = load_recogniser(PENDREL_BENCH_MODEL_DIR);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().c_str());
      std::exit(1);
    }
    return std::move(*loaded);
  }();
  return recogniser;
}

void BM_TranscribeChunk(benchmark::State& state, size_t samples, int audio_ctx) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> job(samples);
  for (float& s : job) s = noise(rng);

  whisper_full_params params = transcription_params(samples, "en");
  if (audio_ctx != 0) params.audio_ctx = audio_ctx;
  params.logits_filter_callback = end_after_tokens;
  params.logits_filter_callback_user_data = const_cast<int*>(&DECODED_TOKENS);
  Recogniser& recogniser = small_model();
  for (auto _ : state) {
    auto text = run_transcription(recogniser, job, params);
    if (!text) state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
  }
  state.counters["audio_ctx"] = params.audio_ctx;
}

// A 7 s job at its own context (416) and at the full window, and a 1.2 s job at 128.
BENCHMARK_CAPTURE(BM_TranscribeChunk, 7s_own_context, 112000, 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_TranscribeChunk, 7s_full_window, 112000, AUDIO_CTX_MAX)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_TranscribeChunk, 1_2s_own_context, 19200, 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

void BM_LoadRecogniser(benchmark::State& state) {
  for (auto _ : state) {
    auto loaded = load_recogniser(PENDREL_BENCH_MODEL_DIR);
    if (!loaded) state.SkipWithError(loaded.error().c_str());
  }
}

// whisper.cpp's own file loader, as before the check.
void BM_LoadWithoutCheck(benchmark::State& state) {
  const std::string path = (std::filesystem::path(PENDREL_BENCH_MODEL_DIR) / WHISPER_MODEL_FILE);
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  for (auto _ : state) {
    whisper_context* context = whisper_init_from_file_with_params_no_state(path.c_str(), params);
    whisper_state* whisper = context ? whisper_init_state(context) : nullptr;
    if (!whisper) state.SkipWithError("no context");
    if (whisper) whisper_free_state(whisper);
    if (context) whisper_free(context);
  }
}

void BM_CheckModelFile(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream file(std::filesystem::path(PENDREL_BENCH_MODEL_DIR) / WHISPER_MODEL_FILE,
                       std::ios::binary);
    auto checked = check_whisper_model(file);
    if (!checked) state.SkipWithError(checked.error().c_str());
  }
}

BENCHMARK(BM_LoadRecogniser)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_LoadWithoutCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_CheckModelFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
