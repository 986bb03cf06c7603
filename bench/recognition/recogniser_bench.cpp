// Recognition time of one job on a random-weight model of the real small dimensions: the encoder
// context sized to the job against the full 30 s window. Random weights never end decoding by
// themselves, so every run is cut to one text token, which leaves the encoder's share in view.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "recognition/recogniser.h"
#include "recognition/transcription.h"

namespace {

constexpr int DECODED_TOKENS = 1;

// Leaves only the end token once enough tokens were decoded.
void end_after_tokens(whisper_context* context, whisper_state*, const whisper_token_data*,
                      int n_tokens, float* logits, void* limit) {
  if (n_tokens < *static_cast<const int*>(limit)) return;
  const int eot = whisper_token_eot(context);
  for (int i = 0; i < whisper_n_vocab(context); ++i) {
    if (i != eot) logits[i] = -INFINITY;
  }
}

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

}  // namespace
