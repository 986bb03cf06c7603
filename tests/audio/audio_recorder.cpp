/*
 * Keeps a copy of what the sink is given in one list, guarded by one mutex. A held delivery blocks
 * the calling thread and joins the list only after release(), so tests can see it waiting before
 * it is recorded. One condition variable serves both sides, which is why each wait checks its own
 * predicate.
 */
#include "tests/audio/audio_recorder.h"

#include "core/fatal.h"

AudioSink AudioRecorder::sink() {
  // The sink captures this, so the recorder must outlive every copy of it.
  return [this](uint64_t token, size_t lane, std::optional<std::span<const float>> samples) {
    record(token, lane, samples);
  };
}

void AudioRecorder::record(uint64_t token, size_t lane,
                           std::optional<std::span<const float>> samples) {
  std::unique_lock lock(mutex_);
  if (fatal_) fatal("the session lock was abandoned");
  if (holding_) {
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_; });
    held_ = false;
  }
  Delivery delivery{token, lane, std::nullopt};
  // An empty span becomes an empty vector, which stays distinct from nullopt.
  if (samples) delivery.samples.emplace(samples->begin(), samples->end());
  deliveries_.push_back(std::move(delivery));
  changed_.notify_all();
}

std::vector<Delivery> AudioRecorder::deliveries() {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

bool AudioRecorder::await(const std::function<bool(const std::vector<Delivery>&)>& condition,
                          std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return condition(deliveries_); });
}

void AudioRecorder::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

bool AudioRecorder::await_held() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
}

void AudioRecorder::release() {
  std::lock_guard lock(mutex_);
  holding_ = false;
  changed_.notify_all();
}

void AudioRecorder::fail_fatally() {
  std::lock_guard lock(mutex_);
  fatal_ = true;
}
