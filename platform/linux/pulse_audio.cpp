// The audio layer on PulseAudio's client library (PipeWire serves the same API). Output
// endpoints are sinks, captured through their monitor sources; input endpoints are the sources
// that monitor no sink. Every query opens a short-lived connection, so nothing goes stale
// between calls; each stream owns its own connection, whose main-loop thread runs its callbacks.
#include <pulse/pulseaudio.h>

#include <cstring>
#include <memory>
#include <type_traits>

#include "platform/audio_layer.h"

namespace {

constexpr pa_usec_t FRAGMENT_USEC = 20000;

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One connection to the server on a threaded main loop of its own.
class PulseConnection {
 public:
  PulseConnection() = default;
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  ~PulseConnection() {
    if (!loop_) return;
    if (context_) {
      LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
    pa_threaded_mainloop_stop(loop_);
    if (context_) pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }

  Status connect() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return Error{"Cannot create the PulseAudio main loop"};
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Pendrel");
    if (!context_) return Error{"Cannot create a PulseAudio context"};
    pa_context_set_state_callback(context_, signal_loop, loop_);
    if (pa_threaded_mainloop_start(loop_) < 0)
      return Error{"Cannot start the PulseAudio main loop"};
    LoopLock lock(loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Error{error_text()};
    }
    for (;;) {
      auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(state)) return Error{error_text()};
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // Waits, with the loop locked, until the operation is done or the connection has failed.
  void await(pa_operation* operation) {
    if (!operation) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(operation);
  }

  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

  static void signal_loop(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Collects the entries of one introspection query; `failed` once the server answered an error.
struct Listing {
  pa_threaded_mainloop* loop = nullptr;
  std::vector<AudioEndpoint> endpoints;
  std::optional<pa_sample_spec> spec;
  std::string monitor_source;
  bool failed = false;
};

bool unplugged(const auto* info) {
  return info->active_port && info->active_port->available == PA_PORT_AVAILABLE_NO;
}

std::optional<std::string> endpoint_name(const char* description, pa_proplist* properties) {
  if (description && *description) return description;
  const char* fallback = pa_proplist_gets(properties, PA_PROP_DEVICE_DESCRIPTION);
  if (fallback && *fallback) return fallback;
  return std::nullopt;
}

void collect(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto& listing = *static_cast<Listing*>(userdata);
  if (eol < 0) listing.failed = true;
  if (info && !unplugged(info)) {
    listing.endpoints.push_back(AudioEndpoint{info->name, AudioDirection::Output,
                                              endpoint_name(info->description, info->proplist)});
    listing.spec = info->sample_spec;
    listing.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
  }
  if (eol) pa_threaded_mainloop_signal(listing.loop, 0);
}

void collect(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto& listing = *static_cast<Listing*>(userdata);
  if (eol < 0) listing.failed = true;
  if (info && info->monitor_of_sink == PA_INVALID_INDEX && !unplugged(info)) {
    listing.endpoints.push_back(AudioEndpoint{info->name, AudioDirection::Input,
                                              endpoint_name(info->description, info->proplist)});
    listing.spec = info->sample_spec;
  }
  if (eol) pa_threaded_mainloop_signal(listing.loop, 0);
}

// Lists all sinks or sources (`name` null), or looks one up by name.
template <class Info>
Result<Listing> query(PulseConnection& connection, const char* name) {
  Listing listing;
  listing.loop = connection.loop();
  LoopLock lock(connection.loop());
  pa_context* context = connection.context();
  pa_operation* operation;
  if constexpr (std::is_same_v<Info, pa_sink_info>) {
    operation = name ? pa_context_get_sink_info_by_name(context, name, collect, &listing)
                     : pa_context_get_sink_info_list(context, collect, &listing);
  } else {
    operation = name ? pa_context_get_source_info_by_name(context, name, collect, &listing)
                     : pa_context_get_source_info_list(context, collect, &listing);
  }
  if (!operation) return Error{connection.error_text()};
  connection.await(operation);
  if (listing.failed || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
    return Error{connection.error_text()};
  }
  return listing;
}

Result<SampleType> map_sample_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
      return SampleType::U8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleType::I16;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleType::I24;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return SampleType::I32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleType::F32;
    default:
      return Error{std::string("Sample format ") + pa_sample_format_to_string(format) +
                   " has no sample type"};
  }
}

// A record stream; the server converts the device's byte order to ours.
class PulseStream final : public AudioStream {
 public:
  PulseStream(StreamDataCallback on_data, StreamErrorCallback on_error)
      : on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  ~PulseStream() override {
    if (stream_) {
      LoopLock lock(connection_->loop());
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
    }
    // Stops the loop thread, so no callback runs once the stream and the callbacks go.
    connection_.reset();
    if (stream_) pa_stream_unref(stream_);
  }

  Status open(const std::string& source, const StreamFormat& format) {
    pa_sample_spec spec{};
    switch (format.sample_type) {
      case SampleType::I16:
        spec.format = PA_SAMPLE_S16NE;
        break;
      case SampleType::I32:
        spec.format = PA_SAMPLE_S32NE;
        break;
      case SampleType::F32:
        spec.format = PA_SAMPLE_FLOAT32NE;
        break;
      default:
        return Error{"Sample type " + std::string(sample_type_name(format.sample_type)) +
                     " cannot be streamed"};
    }
    spec.rate = format.sample_rate;
    spec.channels = static_cast<uint8_t>(format.channels);
    if (!pa_sample_spec_valid(&spec)) return Error{"Invalid stream format"};

    if (auto connected = connection_->connect(); !connected) return connected;
    LoopLock lock(connection_->loop());
    stream_ = pa_stream_new(connection_->context(), "Pendrel capture", &spec, nullptr);
    if (!stream_) return Error{connection_->error_text()};
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_readable, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return Error{connection_->error_text()};
    }
    for (;;) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return Error{connection_->error_text()};
      pa_threaded_mainloop_wait(connection_->loop());
    }
    ready_ = true;
    return {};
  }

  Status start() override {
    LoopLock lock(connection_->loop());
    int succeeded = 0;
    struct Wait {
      pa_threaded_mainloop* loop;
      int* succeeded;
    } wait{connection_->loop(), &succeeded};
    auto done = [](pa_stream*, int success, void* userdata) {
      auto& wait = *static_cast<Wait*>(userdata);
      *wait.succeeded = success;
      pa_threaded_mainloop_signal(wait.loop, 0);
    };
    pa_operation* operation = pa_stream_cork(stream_, 0, done, &wait);
    if (!operation) return Error{connection_->error_text()};
    connection_->await(operation);
    if (!succeeded) return Error{connection_->error_text()};
    return {};
  }

 private:
  static void on_state(pa_stream* stream, void* userdata) {
    auto& self = *static_cast<PulseStream*>(userdata);
    pa_threaded_mainloop_signal(self.connection_->loop(), 0);
    // A vanished device fails the stream; a lost server terminates it. Either ends it once.
    if (!self.ready_ || self.ended_ || PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
    self.ended_ = true;
    self.on_error_(StreamError{StreamError::Kind::Failure, self.connection_->error_text()});
  }

  static void on_readable(pa_stream* stream, size_t, void* userdata) {
    auto& self = *static_cast<PulseStream*>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      if (data) self.deliver(data, bytes);  // no data: a hole in the record buffer
      pa_stream_drop(stream);
    }
  }

  void deliver(const void* data, size_t bytes) {
    std::visit([&](const auto& callback) { deliver_as(callback, data, bytes); }, on_data_);
  }

  template <class Sample>
  static void deliver_as(const std::function<void(std::span<const Sample>)>& callback,
                         const void* data, size_t bytes) {
    size_t count = bytes / sizeof(Sample);
    if (reinterpret_cast<uintptr_t>(data) % alignof(Sample) == 0) {
      callback(std::span<const Sample>(static_cast<const Sample*>(data), count));
      return;
    }
    std::vector<Sample> aligned(count);
    std::memcpy(aligned.data(), data, count * sizeof(Sample));
    callback(std::span<const Sample>(aligned));
  }

  std::unique_ptr<PulseConnection> connection_ = std::make_unique<PulseConnection>();
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool ended_ = false;
  StreamDataCallback on_data_;
  StreamErrorCallback on_error_;
};

class PulseAudioLayer final : public AudioLayer {
 public:
  Result<std::vector<AudioEndpoint>> endpoints() override {
    PulseConnection connection;
    if (auto connected = connection.connect(); !connected) return Error{connected.error()};
    auto sinks = query<pa_sink_info>(connection, nullptr);
    if (!sinks) return Error{sinks.error()};
    auto sources = query<pa_source_info>(connection, nullptr);
    if (!sources) return Error{sources.error()};
    auto all = std::move(sinks->endpoints);
    for (auto& source : sources->endpoints) all.push_back(std::move(source));
    return all;
  }

  std::optional<std::string> default_endpoint_id(AudioDirection direction) override {
    PulseConnection connection;
    if (!connection.connect()) return std::nullopt;
    struct Answer {
      pa_threaded_mainloop* loop;
      AudioDirection direction;
      std::optional<std::string> id;
    } answer{connection.loop(), direction, std::nullopt};
    auto done = [](pa_context*, const pa_server_info* info, void* userdata) {
      auto& answer = *static_cast<Answer*>(userdata);
      pa_threaded_mainloop_signal(answer.loop, 0);
      if (!info) return;
      const char* name = answer.direction == AudioDirection::Output ? info->default_sink_name
                                                                    : info->default_source_name;
      if (name && *name) answer.id = name;
    };
    LoopLock lock(connection.loop());
    connection.await(pa_context_get_server_info(connection.context(), done, &answer));
    return answer.id;
  }

  Result<StreamFormat> default_format(const AudioEndpoint& endpoint) override {
    if (!endpoint.id) return Error{"The endpoint has no identifier"};
    PulseConnection connection;
    if (auto connected = connection.connect(); !connected) return Error{connected.error()};
    auto device = endpoint.direction == AudioDirection::Output
                      ? device_spec<pa_sink_info>(connection, *endpoint.id)
                      : device_spec<pa_source_info>(connection, *endpoint.id);
    if (!device) return Error{device.error()};
    auto type = map_sample_format(device->format);
    if (!type) return Error{type.error()};
    return StreamFormat{device->channels, device->rate, *type};
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioEndpoint& endpoint,
                                                          const StreamFormat& format,
                                                          StreamDataCallback on_data,
                                                          StreamErrorCallback on_error) override {
    if (!endpoint.id) return Error{"The endpoint has no identifier"};
    std::string source = *endpoint.id;
    if (endpoint.direction == AudioDirection::Output) {
      PulseConnection connection;
      if (auto connected = connection.connect(); !connected) return Error{connected.error()};
      auto sink = query<pa_sink_info>(connection, endpoint.id->c_str());
      if (!sink) return Error{sink.error()};
      if (sink->monitor_source.empty()) return Error{"The output device has no monitor"};
      source = sink->monitor_source;
    }
    auto stream = std::make_unique<PulseStream>(std::move(on_data), std::move(on_error));
    if (auto opened = stream->open(source, format); !opened) return Error{opened.error()};
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

 private:
  template <class Info>
  static Result<pa_sample_spec> device_spec(PulseConnection& connection, const std::string& id) {
    auto device = query<Info>(connection, id.c_str());
    if (!device) return Error{device.error()};
    if (!device->spec) return Error{"No such entity"};
    return *device->spec;
  }
};

}  // namespace

const std::string_view AUDIO_UID_HOST = "pulse";
const std::string_view AUDIO_LAYER_NAME = "PulseAudio";

AudioLayer& platform_audio_layer() {
  static PulseAudioLayer layer;
  return layer;
}
