// Translator set-up, one sentence's translation, and the decoder's cost as the prefix grows
// (every step runs the decoder over the whole prefix, so a sentence costs the square of its
// length), on a generated dictionary model with the real ONNX Runtime.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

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

}  // namespace
