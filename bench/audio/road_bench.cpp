// The whole capture road per 20 ms block: the stream callback's downmix and queue, the capture
// thread waking for it, the converter, and the segmenter the block is handed to. The stream
// thread is this one; each iteration is one 48 kHz stereo buffer until its block is segmented.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/capture.h"
#include "recognition/segmenter.h"

namespace {

constexpr uint32_t DEVICE_RATE = 48000;
constexpr uint16_t CHANNELS = 2;

// A layer with one microphone whose stream this thread drives.
class RoadLayer final : public AudioLayer {
 public:
  EndpointSurvey survey() override {
    return {"mic", std::nullopt, std::vector<AudioEndpoint>{{"mic", AudioDirection::Input, "Mic"}}};
  }
  Result<StreamFormat> default_format(const AudioEndpoint&) override {
    return StreamFormat{CHANNELS, DEVICE_RATE, SampleType::F32};
  }
  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioEndpoint&, const StreamFormat&,
                                                          StreamDataCallback on_data,
                                                          StreamErrorCallback) override {
    std::lock_guard lock(mutex_);
    on_data_ = std::get<std::function<void(std::span<const float>)>>(std::move(on_data));
    return std::unique_ptr<AudioStream>(std::make_unique<Stream>(*this));
  }

  bool push(std::span<const float> buffer) {
    std::lock_guard lock(mutex_);
    if (!on_data_) return false;
    on_data_(buffer);
    return true;
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return !on_data_;
  }

 private:
  struct Stream final : AudioStream {
    explicit Stream(RoadLayer& layer) : layer(layer) {}
    ~Stream() override {
      std::lock_guard lock(layer.mutex_);
      layer.on_data_ = nullptr;
    }
    Status start() override { return {}; }
    RoadLayer& layer;
  };

  std::mutex mutex_;
  std::function<void(std::span<const float>)> on_data_;
};

void BM_CaptureRoad(benchmark::State& state) {
  RoadLayer layer;
  UtteranceSegmenter segmenter;
  std::atomic<uint64_t> segmented{0};
  AudioSink sink = [&](uint64_t, size_t, std::optional<std::span<const float>> samples) {
    if (!samples) return;
    benchmark::DoNotOptimize(feed_segmenter(segmenter, *samples));
    segmented.fetch_add(1, std::memory_order_release);
  };
  auto started = start_capture_on(CaptureLinks{layer, sink}, 1, 1, "pulse:mic");
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  std::optional<CaptureHandle> handle(std::move(*started));
  // Speech-like sound in both channels, one 20 ms buffer of it per iteration.
  std::vector<float> buffer(CHANNELS * DEVICE_RATE / 50);
  for (size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = 0.2f * std::sin(0.05f * static_cast<float>(i / CHANNELS));
  }
  while (!layer.push(buffer)) std::this_thread::yield();  // the stream exists once push lands
  while (segmented.load(std::memory_order_acquire) == 0) std::this_thread::yield();

  std::vector<double> micros;
  micros.reserve(100000);
  for (auto _ : state) {
    uint64_t before = segmented.load(std::memory_order_acquire);
    auto start = std::chrono::steady_clock::now();
    layer.push(buffer);
    while (segmented.load(std::memory_order_acquire) == before) {
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  handle.reset();
  while (!layer.released()) std::this_thread::yield();
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_CaptureRoad)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
