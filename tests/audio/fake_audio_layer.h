// A scripted audio layer for capture tests: endpoints, defaults and formats are set by the
// test, and the test itself plays the layer's stream thread by pushing buffers and errors into
// the stream that the capture thread built.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_layer.h"

// The callbacks of the last built stream, shared between the stream and the test.
struct FakeStreamState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<StreamDataCallback> on_data;
  std::optional<StreamErrorCallback> on_error;
  StreamFormat format;
  bool started = false;
  bool released = false;
};

class FakeAudioLayer final : public AudioLayer {
 public:
  std::vector<AudioEndpoint> endpoint_list;
  bool enumeration_fails = false;
  std::map<std::string, Result<StreamFormat>> formats;  // by endpoint identifier
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;

  EndpointSurvey survey() override;
  Result<StreamFormat> default_format(const AudioEndpoint& endpoint) override;
  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioEndpoint& endpoint,
                                                          const StreamFormat& format,
                                                          StreamDataCallback on_data,
                                                          StreamErrorCallback on_error) override;

  // Waits until a stream was built and started (or released); false on time-out.
  bool await_started();
  bool await_released();
  // Calls the stream's callbacks as the layer's thread would; false once it was released.
  template <class Sample>
  bool push(std::vector<Sample> buffer);
  bool fail(StreamError error);
  // Drops both callbacks while the stream lives on: the capture queue reads closed.
  void drop_callbacks();

 private:
  std::shared_ptr<FakeStreamState> stream_ = std::make_shared<FakeStreamState>();
};

template <class Sample>
bool FakeAudioLayer::push(std::vector<Sample> buffer) {
  std::lock_guard lock(stream_->mutex);
  if (stream_->released || !stream_->on_data) return false;
  std::get<std::function<void(std::span<const Sample>)>> (*stream_->on_data)(
      std::span<const Sample>(buffer));
  return true;
}

AudioEndpoint output_endpoint(const std::string& id, const std::string& name);
AudioEndpoint input_endpoint(const std::string& id, const std::string& name);
