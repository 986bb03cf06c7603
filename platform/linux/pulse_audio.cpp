// The audio layer on PulseAudio's client library (PipeWire serves the same API). Output
// endpoints are sinks, captured through their monitor sources; input endpoints are the sources
// that monitor no sink. Every query opens a short-lived connection, so nothing goes stale
// between calls; each stream owns its own connection, whose main-loop thread runs its callbacks.
// A stopped or hung server never answers and libpulse would wait 30 s for it: every wait here
// has a deadline of its own, and a quiet stream checks that the server still answers.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

#include "platform/audio_layer.h"

namespace {

constexpr pa_usec_t FRAGMENT_USEC = 20000;
// How long the server may take to accept a connection or to answer a request.
constexpr pa_usec_t SERVER_DEADLINE_USEC = 1000000;
// A stream that delivered nothing for a check interval asks the server for its timing; one
// whose question has gone unanswered for the stall limit ends as failed.
constexpr pa_usec_t QUIET_CHECK_USEC = 1000000;
constexpr pa_usec_t STALL_LIMIT_USEC = 2000000;

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One connection to the server on a threaded main loop of its own. The waits are made with the
// loop locked and end at the deadline, when the connection fails or when the awaited holds.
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
    if (!wait_until([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; })) {
      return Error{error_text()};
    }
    return {};
  }

  // True once `done` holds; false at the deadline or when the connection has failed.
  template <class Done>
  bool wait_until(Done done) {
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool rang = false;
    } alarm{.loop = loop_};
    auto ring = [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
      auto& alarm = *static_cast<Alarm*>(userdata);
      alarm.rang = true;
      pa_threaded_mainloop_signal(alarm.loop, 0);
    };
    pa_time_event* event =
        pa_context_rttime_new(context_, pa_rtclock_now() + SERVER_DEADLINE_USEC, ring, &alarm);
    while (!done() && !alarm.rang && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      pa_threaded_mainloop_wait(loop_);
    }
    if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    timed_out_ = alarm.rang;
    return done();
  }

  // Waits for all the operations; what is still running at the end is cancelled, so no
  // callback runs later on its caller's state. False unless all were made and have completed.
  bool await(std::span<pa_operation* const> operations) {
    auto running = [](pa_operation* op) {
      return op && pa_operation_get_state(op) == PA_OPERATION_RUNNING;
    };
    bool made = std::ranges::none_of(operations, [](pa_operation* op) { return !op; });
    bool done = made && wait_until([&] { return std::ranges::none_of(operations, running); });
    for (pa_operation* op : operations) {
      if (!op) continue;
      if (running(op)) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    return done;
  }
  bool await(pa_operation* operation) { return await(std::span(&operation, 1)); }

  std::string error_text() const {
    return pa_strerror(timed_out_ ? PA_ERR_TIMEOUT : pa_context_errno(context_));
  }

  static void signal_loop(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool timed_out_ = false;
};

// Collects the entries of one introspection request; `failed` once the server answered an error.
struct Collected {
  pa_threaded_mainloop* loop = nullptr;
  std::vector<AudioEndpoint> endpoints{};
  // Of the device last seen, for a look-up by name.
  std::optional<pa_sample_spec> spec{};
  pa_channel_map channel_map{};
  std::string monitor_source{};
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
  auto& collected = *static_cast<Collected*>(userdata);
  if (eol < 0) collected.failed = true;
  if (info && !unplugged(info)) {
    collected.endpoints.push_back(AudioEndpoint{info->name, AudioDirection::Output,
                                                endpoint_name(info->description, info->proplist)});
    collected.spec = info->sample_spec;
    collected.channel_map = info->channel_map;
    collected.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
  }
  if (eol) pa_threaded_mainloop_signal(collected.loop, 0);
}

void collect(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto& collected = *static_cast<Collected*>(userdata);
  if (eol < 0) collected.failed = true;
  if (info && info->monitor_of_sink == PA_INVALID_INDEX && !unplugged(info)) {
    collected.endpoints.push_back(AudioEndpoint{info->name, AudioDirection::Input,
                                                endpoint_name(info->description, info->proplist)});
    collected.spec = info->sample_spec;
    collected.channel_map = info->channel_map;
  }
  if (eol) pa_threaded_mainloop_signal(collected.loop, 0);
}

// Looks one sink or source up by name, with the loop locked.
template <class Info>
Result<Collected> look_up(PulseConnection& connection, const std::string& name) {
  Collected device{.loop = connection.loop()};
  pa_context* context = connection.context();
  pa_operation* operation;
  if constexpr (std::is_same_v<Info, pa_sink_info>) {
    operation = pa_context_get_sink_info_by_name(context, name.c_str(), collect, &device);
  } else {
    operation = pa_context_get_source_info_by_name(context, name.c_str(), collect, &device);
  }
  if (!connection.await(operation) || device.failed) return Error{connection.error_text()};
  if (!device.spec) return Error{"No such entity"};
  return device;
}

Result<Collected> look_up(PulseConnection& connection, const AudioEndpoint& endpoint) {
  if (!endpoint.id) return Error{"The endpoint has no identifier"};
  return endpoint.direction == AudioDirection::Output
             ? look_up<pa_sink_info>(connection, *endpoint.id)
             : look_up<pa_source_info>(connection, *endpoint.id);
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

// A record stream in the device's own channel layout, so the server never remixes what it
// records; it converts only the byte order to ours.
class PulseStream final : public AudioStream {
 public:
  PulseStream(StreamDataCallback on_data, StreamErrorCallback on_error)
      : on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  ~PulseStream() override {
    if (connection_->loop()) {
      LoopLock lock(connection_->loop());
      if (quiet_check_) pa_threaded_mainloop_get_api(connection_->loop())->time_free(quiet_check_);
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
      }
    }
    // Stops the loop thread, so no callback runs once the stream and the callbacks go.
    connection_.reset();
    if (stream_) pa_stream_unref(stream_);
  }

  Status open(const AudioEndpoint& endpoint, const StreamFormat& format) {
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
    auto device = look_up(*connection_, endpoint);
    if (!device) return Error{device.error()};
    std::string source = *endpoint.id;
    if (endpoint.direction == AudioDirection::Output) {
      if (device->monitor_source.empty()) return Error{"The output device has no monitor"};
      source = device->monitor_source;
    }
    // A device whose layout changed since its format was read.
    if (device->channel_map.channels != spec.channels) return Error{pa_strerror(PA_ERR_INVALID)};

    stream_ = pa_stream_new(connection_->context(), "Pendrel capture", &spec, &device->channel_map);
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
    if (!connection_->wait_until(
            [this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }) ||
        pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return Error{connection_->error_text()};
    }
    ready_ = true;
    quiet_check_ = pa_context_rttime_new(connection_->context(),
                                         pa_rtclock_now() + QUIET_CHECK_USEC, on_quiet_check, this);
    return {};
  }

  Status start() override {
    LoopLock lock(connection_->loop());
    struct Wait {
      pa_threaded_mainloop* loop;
      int succeeded = 0;
    } wait{.loop = connection_->loop()};
    auto done = [](pa_stream*, int success, void* userdata) {
      auto& wait = *static_cast<Wait*>(userdata);
      wait.succeeded = success;
      pa_threaded_mainloop_signal(wait.loop, 0);
    };
    if (!connection_->await(pa_stream_cork(stream_, 0, done, &wait)) || !wait.succeeded) {
      return Error{connection_->error_text()};
    }
    return {};
  }

 private:
  // Ends the stream once, with the reason.
  void fail(std::string text) {
    if (ended_) return;
    ended_ = true;
    on_error_(StreamError{StreamError::Kind::Failure, std::move(text)});
  }

  static void on_state(pa_stream* stream, void* userdata) {
    auto& self = *static_cast<PulseStream*>(userdata);
    pa_threaded_mainloop_signal(self.connection_->loop(), 0);
    // A vanished device fails the stream; a lost server terminates it.
    if (!self.ready_ || PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
    self.fail(self.connection_->error_text());
  }

  static void on_readable(pa_stream* stream, size_t, void* userdata) {
    auto& self = *static_cast<PulseStream*>(userdata);
    self.fed_ = true;
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      if (data) self.deliver(data, bytes);  // no data: a hole in the record buffer
      pa_stream_drop(stream);
    }
  }

  // A stalled server sends nothing and answers nothing; a quiet device still answers.
  static void on_quiet_check(pa_mainloop_api*, pa_time_event* event, const timeval*,
                             void* userdata) {
    auto& self = *static_cast<PulseStream*>(userdata);
    if (self.ended_) return;
    pa_usec_t now = pa_rtclock_now();
    if (self.fed_) {
      self.fed_ = false;
      self.asked_at_ = 0;
    } else if (self.asked_at_ == 0) {
      self.asked_at_ = now;
      auto answered = [](pa_stream*, int, void* userdata) {
        static_cast<PulseStream*>(userdata)->asked_at_ = 0;
      };
      if (auto* op = pa_stream_update_timing_info(self.stream_, answered, &self)) {
        pa_operation_unref(op);
      }
    } else if (now - self.asked_at_ >= STALL_LIMIT_USEC) {
      self.fail(pa_strerror(PA_ERR_TIMEOUT));
      return;
    }
    pa_context_rttime_restart(self.connection_->context(), event, now + QUIET_CHECK_USEC);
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
  pa_time_event* quiet_check_ = nullptr;
  bool ready_ = false;
  bool ended_ = false;
  bool fed_ = false;        // a buffer arrived since the last quiet check
  pa_usec_t asked_at_ = 0;  // when the unanswered timing question went out; 0: none
  StreamDataCallback on_data_;
  StreamErrorCallback on_error_;
};

// The default sink and source names from the server's information.
struct Defaults {
  pa_threaded_mainloop* loop = nullptr;
  std::optional<std::string> input{};
  std::optional<std::string> output{};
};

void collect_defaults(pa_context*, const pa_server_info* info, void* userdata) {
  auto& defaults = *static_cast<Defaults*>(userdata);
  pa_threaded_mainloop_signal(defaults.loop, 0);
  if (!info) return;
  if (info->default_source_name && *info->default_source_name) {
    defaults.input = info->default_source_name;
  }
  if (info->default_sink_name && *info->default_sink_name) {
    defaults.output = info->default_sink_name;
  }
}

class PulseAudioLayer final : public AudioLayer {
 public:
  // One connection, the three questions asked together.
  EndpointSurvey survey() override {
    PulseConnection connection;
    if (auto connected = connection.connect(); !connected) {
      return {std::nullopt, std::nullopt, Error{connected.error()}};
    }
    LoopLock lock(connection.loop());
    pa_context* context = connection.context();
    Defaults defaults{.loop = connection.loop()};
    Collected sinks{.loop = connection.loop()};
    Collected sources{.loop = connection.loop()};
    pa_operation* operations[] = {pa_context_get_server_info(context, collect_defaults, &defaults),
                                  pa_context_get_sink_info_list(context, collect, &sinks),
                                  pa_context_get_source_info_list(context, collect, &sources)};
    if (!connection.await(operations)) {
      return {std::nullopt, std::nullopt, Error{connection.error_text()}};
    }
    EndpointSurvey survey{defaults.input, defaults.output, std::move(sinks.endpoints)};
    if (sinks.failed || sources.failed) {
      survey.endpoints = Error{connection.error_text()};
    } else {
      for (auto& source : sources.endpoints) survey.endpoints->push_back(std::move(source));
    }
    return survey;
  }

  Result<StreamFormat> default_format(const AudioEndpoint& endpoint) override {
    PulseConnection connection;
    if (auto connected = connection.connect(); !connected) return Error{connected.error()};
    LoopLock lock(connection.loop());
    auto device = look_up(connection, endpoint);
    if (!device) return Error{device.error()};
    auto type = map_sample_format(device->spec->format);
    if (!type) return Error{type.error()};
    return StreamFormat{device->spec->channels, device->spec->rate, *type};
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioEndpoint& endpoint,
                                                          const StreamFormat& format,
                                                          StreamDataCallback on_data,
                                                          StreamErrorCallback on_error) override {
    auto stream = std::make_unique<PulseStream>(std::move(on_data), std::move(on_error));
    if (auto opened = stream->open(endpoint, format); !opened) return Error{opened.error()};
    return std::unique_ptr<AudioStream>(std::move(stream));
  }
};

}  // namespace

const std::string_view AUDIO_UID_HOST = "pulse";
const std::string_view AUDIO_LAYER_NAME = "PulseAudio";

AudioLayer& platform_audio_layer() {
  static PulseAudioLayer layer;
  return layer;
}
