/*
 * Makes the two callbacks of a capture stream. Buffers in the device's sample type are downmixed
 * to mono floats and offered to the queue, while a stream error other than an xrun becomes a line
 * on stderr and a StreamFailed message. Each callback keeps its state, including a sender of its
 * own, behind a shared pointer.
 */
#include "audio/stream_callbacks.h"

#include <cstdio>
#include <memory>
#include <string>

namespace {

// 2^-31 and 2^-15, exact in float.
constexpr float I32_SCALE = 1.0f / 2147483648.0f;
constexpr float I16_SCALE = 1.0f / 32768.0f;

float to_float(float sample) { return sample; }
float to_float(int32_t sample) { return static_cast<float>(sample) * I32_SCALE; }
// Maps -32768 to -1.0 and 32767 to just under 1.0, so full scale stays within -1 to 1.
float to_float(int16_t sample) { return static_cast<float>(sample) * I16_SCALE; }

template <class Sample>
std::vector<float> downmix(std::span<const Sample> samples, size_t channels) {
  if (channels == 0) return {};
  size_t frames = samples.size() / channels;
  std::vector<float> mono(frames);
  const float divisor = static_cast<float>(channels);
  for (size_t frame = 0; frame < frames; ++frame) {
    // Negative zero is the neutral start: a frame of only -0.0 samples stays -0.0, where a start
    // at 0.0 would turn it positive.
    float sum = -0.0f;
    for (size_t channel = 0; channel < channels; ++channel) {
      sum += to_float(samples[frame * channels + channel]);
    }
    // Averaging keeps the mono sample in range: 16-bit stereo samples 16384 and -8192 become 0.5
    // and -0.25, and their mean is 0.125.
    mono[frame] = sum / divisor;
  }
  return mono;
}

template <class Sample>
StreamDataCallback data_callback(StreamDataState state) {
  // std::function needs a copyable target; the state is shared by the copies, never split.
  auto shared = std::make_shared<const StreamDataState>(std::move(state));
  return std::function<void(std::span<const Sample>)>(
      [shared](std::span<const Sample> buffer) { on_stream_data(*shared, buffer); });
}

}  // namespace

std::vector<float> downmix_to_mono(std::span<const int16_t> samples, size_t channels) {
  return downmix(samples, channels);
}
std::vector<float> downmix_to_mono(std::span<const int32_t> samples, size_t channels) {
  return downmix(samples, channels);
}
std::vector<float> downmix_to_mono(std::span<const float> samples, size_t channels) {
  return downmix(samples, channels);
}

void on_stream_error(const StreamErrorState& state, const StreamError& error) {
  if (error.kind == StreamError::Kind::BufferXrun) return;
  std::string line = std::string(AUDIO_LAYER_NAME) + ": " + error.text + "\n";
  std::fputs(line.c_str(), stderr);
  state.sender.try_send(StreamFailed{});
}

// The sample type selects which alternative of the callback variant is filled. A further type
// would need a to_float and a downmix_to_mono overload as well as a case here.
std::optional<StreamDataCallback> make_data_callback(SampleType type, StreamDataState state) {
  switch (type) {
    case SampleType::I16:
      return data_callback<int16_t>(std::move(state));
    case SampleType::I32:
      return data_callback<int32_t>(std::move(state));
    case SampleType::F32:
      return data_callback<float>(std::move(state));
    default:
      return std::nullopt;
  }
}

StreamErrorCallback make_error_callback(StreamErrorState state) {
  auto shared = std::make_shared<const StreamErrorState>(std::move(state));
  return [shared](const StreamError& error) { on_stream_error(*shared, error); };
}
