/*
 * Plays the audio layer from values that a test sets, with the last built stream's callbacks kept
 * in one FakeStreamState that layer and stream share. Building stores the callbacks, starting and
 * destroying the stream set flags and wake the waiting test, and fail calls back on the caller's
 * thread. The mutex guards that shared state but not the scripted fields, which are to be set
 * before another thread uses the layer.
 */
#include "tests/audio/fake_audio_layer.h"

#include <chrono>

namespace {

constexpr auto AWAIT_LIMIT = std::chrono::seconds(10);

class FakeStream final : public AudioStream {
 public:
  FakeStream(std::shared_ptr<FakeStreamState> state, std::optional<std::string> start_error)
      : state_(std::move(state)), start_error_(std::move(start_error)) {}
  // Taking the mutex lets a callback in progress finish before both are dropped; later calls of
  // push and fail then return false.
  ~FakeStream() override {
    std::lock_guard lock(state_->mutex);
    state_->on_data.reset();
    state_->on_error.reset();
    state_->released = true;
    state_->changed.notify_all();
  }
  Status start() override {
    // A scripted start error leaves started false, so a waiting test wakes when the stream is
    // destroyed.
    if (start_error_) return Error{*start_error_};
    std::lock_guard lock(state_->mutex);
    state_->started = true;
    state_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<FakeStreamState> state_;
  std::optional<std::string> start_error_;
};

}  // namespace

EndpointSurvey FakeAudioLayer::survey() {
  if (enumeration_fails) return {default_input, default_output, Error{"enumeration failed"}};
  return {default_input, default_output, endpoint_list};
}

Result<StreamFormat> FakeAudioLayer::default_format(const AudioEndpoint& endpoint) {
  auto found = formats.find(endpoint.id.value_or(""));
  if (found == formats.end()) return Error{"No such entity"};
  return found->second;
}

Result<std::unique_ptr<AudioStream>> FakeAudioLayer::build_input_stream(
    const AudioEndpoint&, const StreamFormat& format, StreamDataCallback on_data,
    StreamErrorCallback on_error) {
  if (build_error) return Error{*build_error};
  {
    std::lock_guard lock(stream_->mutex);
    stream_->on_data = std::move(on_data);
    stream_->on_error = std::move(on_error);
    stream_->format = format;
  }
  return std::unique_ptr<AudioStream>(std::make_unique<FakeStream>(stream_, start_error));
}

bool FakeAudioLayer::await_started() {
  std::unique_lock lock(stream_->mutex);
  // Accepting released as well ends the wait early for a stream that never started, so true alone
  // does not prove a start.
  return stream_->changed.wait_for(lock, AWAIT_LIMIT,
                                   [&] { return stream_->started || stream_->released; });
}

bool FakeAudioLayer::await_released() {
  std::unique_lock lock(stream_->mutex);
  return stream_->changed.wait_for(lock, AWAIT_LIMIT, [&] { return stream_->released; });
}

bool FakeAudioLayer::fail(StreamError error) {
  // The callback runs with this mutex held. It must not destroy the stream on the same thread,
  // since the destructor locks the same non-recursive mutex.
  std::lock_guard lock(stream_->mutex);
  if (stream_->released || !stream_->on_error) return false;
  (*stream_->on_error)(error);
  return true;
}

void FakeAudioLayer::drop_callbacks() {
  std::lock_guard lock(stream_->mutex);
  stream_->on_data.reset();
  stream_->on_error.reset();
}

AudioEndpoint output_endpoint(const std::string& id, const std::string& name) {
  return AudioEndpoint{id, AudioDirection::Output, name};
}

AudioEndpoint input_endpoint(const std::string& id, const std::string& name) {
  return AudioEndpoint{id, AudioDirection::Input, name};
}
