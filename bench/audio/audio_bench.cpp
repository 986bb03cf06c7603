// Throughput of the capture path's arithmetic: the sample-rate converter and the downmix.
// "x_realtime" is how many seconds of device audio one second of processing handles.
#include <benchmark/benchmark.h>

#include <cmath>

#include "audio/sample_rate_converter.h"
#include "audio/stream_callbacks.h"

namespace {

void BM_Convert(benchmark::State& state) {
  auto rate = static_cast<uint32_t>(state.range(0));
  auto converter = SampleRateConverter::create(rate, 16000, rate / 50);
  if (!converter) {
    state.SkipWithError(converter.error().c_str());
    return;
  }
  std::vector<float> block(converter->input_block());
  for (size_t i = 0; i < block.size(); ++i) block[i] = std::sin(0.05f * static_cast<float>(i));
  for (auto _ : state) {
    auto converted = converter->process(block);
    benchmark::DoNotOptimize(converted);
  }
  auto frames = static_cast<double>(state.iterations() * block.size());
  state.counters["x_realtime"] = benchmark::Counter(frames / rate, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_Convert)->Arg(48000)->Arg(44100);

// One 10 ms stereo buffer at 48 kHz, as the stream thread sees it.
template <class Sample>
void BM_Downmix(benchmark::State& state) {
  std::vector<Sample> buffer(2 * 480);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<Sample>(i % 200);
  for (auto _ : state) {
    auto mono = downmix_to_mono(std::span<const Sample>(buffer), 2);
    benchmark::DoNotOptimize(mono);
  }
  auto frames = static_cast<double>(state.iterations() * 480);
  state.counters["x_realtime"] = benchmark::Counter(frames / 48000, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_Downmix<int16_t>);
BENCHMARK(BM_Downmix<int32_t>);
BENCHMARK(BM_Downmix<float>);

}  // namespace
