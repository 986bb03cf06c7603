// Records what a capture thread delivers, and can hold a delivery to stand in for a capture
// thread that waits for the session lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/capture.h"

struct Delivery {
  uint64_t token = 0;
  size_t lane = 0;
  std::optional<std::vector<float>> samples;  // none: the lane failed
};

class AudioRecorder {
 public:
  AudioSink sink();

  std::vector<Delivery> deliveries();
  // Waits until the condition holds on the deliveries so far; false on time-out.
  bool await(const std::function<bool(const std::vector<Delivery>&)>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool await_count(size_t count) {
    return await([count](const auto& all) { return all.size() >= count; });
  }

  // The next delivery waits inside the sink until release(); await_held() sees it waiting.
  void hold();
  bool await_held();
  void release();
  // Every later delivery fails fatally, as on_audio_chunk does on an abandoned session lock.
  void fail_fatally();

 private:
  void record(uint64_t token, size_t lane, std::optional<std::span<const float>> samples);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  bool holding_ = false;
  bool held_ = false;
  bool fatal_ = false;
};
