// The callbacks a capture stream runs on the audio layer's thread: each interleaved buffer
// becomes one mono block offered to the capture thread's queue, and stream errors become one
// diagnostic line and a StreamFailed notice. Neither ever waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/block_queue.h"
#include "platform/audio_layer.h"

// One mono sample per whole frame: the channels converted to float, summed in channel order
// from -0.0 and divided by the channel count. A trailing partial frame is ignored.
std::vector<float> downmix_to_mono(std::span<const int16_t> samples, size_t channels);
std::vector<float> downmix_to_mono(std::span<const int32_t> samples, size_t channels);
std::vector<float> downmix_to_mono(std::span<const float> samples, size_t channels);

struct StreamDataState {
  BlockSender sender;
  uint16_t channels;
};

struct StreamErrorState {
  BlockSender sender;
};

template <class Sample>
void on_stream_data(const StreamDataState& state, std::span<const Sample> buffer) {
  state.sender.try_send(Samples{downmix_to_mono(buffer, state.channels)});
}

// Underruns and overruns are ignored; any other error writes "{layer}: {text}" and fails the lane.
void on_stream_error(const StreamErrorState& state, const StreamError& error);

// The data callback variant for a sample type; none for a type other than i16, i32 and f32.
std::optional<StreamDataCallback> make_data_callback(SampleType type, StreamDataState state);
StreamErrorCallback make_error_callback(StreamErrorState state);
