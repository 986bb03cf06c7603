// The audio layer: the platform's sound devices as the capture code needs them. Endpoints of
// both directions, the defaults, an endpoint's mix format, and input streams that deliver
// interleaved buffers to callbacks on the layer's own thread (loopback for output endpoints).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

enum class AudioDirection { Input, Output };

enum class SampleType { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

// "i8" … "f64": the name used in "Unsupported format {}".
constexpr std::string_view sample_type_name(SampleType type) {
  constexpr std::string_view NAMES[] = {"i8",  "i16", "i24", "i32", "i64", "u8",
                                        "u16", "u24", "u32", "u64", "f32", "f64"};
  return NAMES[static_cast<int>(type)];
}

struct AudioEndpoint {
  std::optional<std::string> id;  // none: the identifier could not be read
  AudioDirection direction = AudioDirection::Input;
  std::optional<std::string> name;  // friendly name, else device description; none: neither
};

struct StreamFormat {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleType sample_type = SampleType::F32;
};

struct StreamError {
  enum class Kind { BufferXrun, Failure };
  Kind kind = Kind::Failure;
  std::string text;
};

// One interleaved buffer, in the sample type the stream was built with.
using StreamDataCallback = std::variant<std::function<void(std::span<const int16_t>)>,
                                        std::function<void(std::span<const int32_t>)>,
                                        std::function<void(std::span<const float>)>>;
using StreamErrorCallback = std::function<void(const StreamError&)>;

// An input stream. Destroying it stops the callbacks and releases them; none runs afterwards.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual Status start() = 0;
};

// One look at the platform's devices: what a listing needs, asked all at once.
struct EndpointSurvey {
  // The default endpoints' identifiers; none when there is none or it cannot be read.
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
  // All active endpoints of both directions, in the platform's order.
  Result<std::vector<AudioEndpoint>> endpoints;
};

// Every call answers within a short deadline even when the platform's sound service hangs, and
// a stream whose service stops answering fails through its error callback.
class AudioLayer {
 public:
  virtual ~AudioLayer() = default;
  // Past the deadline there are no defaults and the enumeration fails.
  virtual EndpointSurvey survey() = 0;
  // The endpoint's shared-mode mix format.
  virtual Result<StreamFormat> default_format(const AudioEndpoint& endpoint) = 0;
  // The data callback's variant must match `format.sample_type` (i16, i32 or f32).
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioEndpoint& endpoint,
                                                                  const StreamFormat& format,
                                                                  StreamDataCallback on_data,
                                                                  StreamErrorCallback on_error) = 0;
};

// The layer of the platform the program was built for; it lives as long as the process.
AudioLayer& platform_audio_layer();

// The host part of this platform's device uids (host, a colon, the endpoint identifier);
// compared ignoring ASCII case when a uid is parsed.
extern const std::string_view AUDIO_UID_HOST;
// How the layer names itself in diagnostic lines ("{name}: {error text}").
extern const std::string_view AUDIO_LAYER_NAME;
