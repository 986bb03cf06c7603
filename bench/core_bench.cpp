// Throughput of segmentation and of publishing a row, the two steps that run under the session
// lock for every block and every result.
#include <benchmark/benchmark.h>

#include <cmath>

#include "core/publish.h"
#include "recognition/segmenter.h"

namespace {

// A second of speech-like audio alternating with a second of silence, in 20 ms blocks.
std::vector<float> test_signal() {
  std::vector<float> samples(TARGET_SAMPLE_RATE * 2);
  for (size_t i = 0; i < TARGET_SAMPLE_RATE; ++i) samples[i] = 0.2f * std::sin(i * 0.05f);
  return samples;
}

void BM_FeedSegmenter(benchmark::State& state) {
  const auto signal = test_signal();
  UtteranceSegmenter segmenter;
  const size_t block = 320;
  size_t offset = 0;
  for (auto _ : state) {
    auto chunks = feed_segmenter(segmenter, std::span(signal).subspan(offset, block));
    benchmark::DoNotOptimize(chunks);
    offset = (offset + block) % signal.size();
  }
  state.SetItemsProcessed(state.iterations() * block);
  state.counters["x_realtime"] = benchmark::Counter(
      double(state.iterations() * block) / TARGET_SAMPLE_RATE, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FeedSegmenter);

class NullChannel : public MessageChannel {
 public:
  Status send(std::string body) override {
    benchmark::DoNotOptimize(body);
    return {};
  }
};

void BM_PublishRow(benchmark::State& state) {
  CaptionSession record;
  record.session_id = 7;
  record.tokens = {1, 2};
  record.output = std::make_shared<NullChannel>();
  CaptionRow row{2000001, 19200, "The train to London leaves tomorrow morning.",
                 std::string("明天早上开往伦敦的火车。"), true};
  for (auto _ : state) publish_row(record, 1, row, std::nullopt);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishRow);

}  // namespace
