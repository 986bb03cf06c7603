// Translator set-up, one sentence's translation, and the decoder's cost as the prefix grows
// (every step runs the decoder over the whole prefix, so a sentence costs the square of its
// length), on a generated dictionary model with the real ONNX Runtime.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/onnx_fixture/onnx_fixture.h"
#include "translation/translator.h"

namespace {

const std::string META = "\xe2\x96\x81";

// One fixture folder for the whole run, removed at exit.
struct BenchFolder {
  std::filesystem::path path;
  BenchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pendrel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
    FixtureModel model = check_sentence_fixture("伦敦");
    FixtureModel words = dictionary_fixture({{META + "a", "甲"}});
    if (!write_fixture_model(path / "sentence", model) ||
        !write_fixture_model(path / "words", words)) {
      std::abort();
    }
    for (const char* name : {"sentence", "words"}) {
      std::filesystem::create_symlink(PENDREL_ONNXRUNTIME_LIBRARY,
                                      path / name / ONNX_RUNTIME_LIBRARY);
    }
  }
  ~BenchFolder() { std::filesystem::remove_all(path); }
};

const BenchFolder& folder() {
  static BenchFolder instance;
  return instance;
}

Translator translator_for(const char* name) {
  const std::filesystem::path models = folder().path / name;
  Result<Translator> translator = translator_new(models, models);
  if (!translator) {
    std::fprintf(stderr, "%s\n", translator.error().c_str());
    std::abort();
  }
  return std::move(*translator);
}

void BM_TranslatorSetUp(benchmark::State& state) {
  translator_for("sentence");  // the runtime's one-time set-up stays out of the figure
  for (auto _ : state) benchmark::DoNotOptimize(translator_for("sentence"));
}
BENCHMARK(BM_TranslatorSetUp)->Unit(benchmark::kMillisecond);

void BM_TranslateSentence(benchmark::State& state) {
  Translator translator = translator_for("sentence");
  const std::string sentence = "The train to London leaves tomorrow morning.";
  for (auto _ : state) benchmark::DoNotOptimize(translate(translator, sentence));
}
BENCHMARK(BM_TranslateSentence)->Unit(benchmark::kMicrosecond);

// A sentence of k words makes k + 1 decoder steps over prefixes of 1 to k + 1 ids; the
// items rate is decoder steps per second, which falls as the prefixes grow.
void BM_DecoderPrefix(benchmark::State& state) {
  Translator translator = translator_for("words");
  const auto words = static_cast<size_t>(state.range(0));
  std::string sentence;
  for (size_t i = 0; i < words; ++i) sentence += i ? " a" : "a";
  for (auto _ : state) benchmark::DoNotOptimize(translate(translator, sentence));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (words + 1)));
}
BENCHMARK(BM_DecoderPrefix)
    ->Arg(4)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(88)
    ->Unit(benchmark::kMicrosecond);

// One decoder run over a prefix of m ids against the encoder states of a 96-word sentence:
// the cost of a single greedy step at that point of a sentence.
void BM_DecoderStep(benchmark::State& state) {
  Translator translator = translator_for("words");
  const auto n = static_cast<int64_t>(97);
  const auto m = static_cast<int64_t>(state.range(0));
  Result<Int64Tensor> ids = int64_tensor(std::vector<int64_t>(n, 2), {1, n});
  Result<Int64Tensor> mask = int64_tensor(std::vector<int64_t>(n, 1), {1, n});
  if (!ids || !mask) std::abort();
  const NamedInput encoder_inputs[] = {{"input_ids", ids->value.get()},
                                       {"attention_mask", mask->value.get()}};
  Result<std::vector<OnnxValue>> encoded = run_onnx_session(translator.encoder, encoder_inputs);
  if (!encoded) std::abort();
  for (auto _ : state) {
    Result<Int64Tensor> prefix = int64_tensor(std::vector<int64_t>(m, 2), {1, m});
    if (!prefix) std::abort();
    const NamedInput inputs[] = {{"input_ids", prefix->value.get()},
                                 {"encoder_attention_mask", mask->value.get()},
                                 {"encoder_hidden_states", encoded->front().get()}};
    benchmark::DoNotOptimize(run_onnx_session(translator.decoder, inputs));
  }
}
BENCHMARK(BM_DecoderStep)->Arg(1)->Arg(8)->Arg(32)->Arg(96)->Unit(benchmark::kMicrosecond);

// The greedy choice over a row as wide as an opus-mt vocabulary.
void BM_ChooseNextId(benchmark::State& state) {
  std::vector<float> scores(65001);
  for (size_t i = 0; i < scores.size(); ++i) scores[i] = static_cast<float>((i * 7919) % 1000);
  for (auto _ : state) benchmark::DoNotOptimize(choose_next_id(scores));
}
BENCHMARK(BM_ChooseNextId)->Unit(benchmark::kMicrosecond);

}  // namespace
