/*
 * Runs one detached thread for each started lane, from device lookup to delivery. run_capture
 * finds the endpoint, checks its direction and opens a stream whose callbacks fill a bounded
 * queue; it then loops, passing each queued block to hand_over, which converts it and calls the
 * sink on this same thread. The loop ends on a stop request, checked between receives, or on an
 * error, which capture_thread turns into a stderr line and a delivery without samples. The thread
 * and the returned handle share the stop signal.
 */
#include "audio/capture.h"

#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/block_queue.h"
#include "audio/sample_rate_converter.h"
#include "audio/stream_callbacks.h"
#include "core/fatal.h"
#include "recognition/ingest.h"

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::optional<AudioEndpoint> find_endpoint(AudioLayer& layer, const std::string& id) {
  auto endpoints = layer.survey().endpoints;
  // A failed survey and an unknown identifier both end as none, which run_capture reports as an
  // unavailable device.
  if (!endpoints) return std::nullopt;
  for (auto& endpoint : *endpoints) {
    if (endpoint.id && *endpoint.id == id) return std::move(endpoint);
  }
  return std::nullopt;
}

// Device-rate audio on its way to 16 kHz; without a converter blocks pass through unchanged.
struct LaneAudio {
  std::optional<SampleRateConverter> converter;
  size_t block_len = UNCONVERTED_BLOCK_LEN;
  std::vector<float> carry_over;  // fewer than block_len samples between two hand-overs
};

// Cuts the audio into whole converter blocks and keeps the rest: with block_len 960, 500 carried
// frames and 600 new ones make 1100, so one block is converted and delivered and 140 frames stay.
// A failed conversion returns before the erase, and run_capture then ends the lane.
Status hand_over(const CaptureLinks& links, uint64_t token, size_t lane, LaneAudio& audio,
                 std::span<const float> samples) {
  if (!audio.converter) {
    links.deliver(token, lane, samples);
    return {};
  }
  auto& carry = audio.carry_over;
  carry.insert(carry.end(), samples.begin(), samples.end());
  size_t whole = carry.size() - carry.size() % audio.block_len;
  for (size_t start = 0; start < whole; start += audio.block_len) {
    auto converted =
        audio.converter->process(std::span<const float>(carry).subspan(start, audio.block_len));
    if (!converted) return Error{converted.error()};
    links.deliver(token, lane, std::span<const float>(*converted));
  }
  carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(whole));
  return {};
}

// Pushes what the converter holds through, then tells recognition the utterance is over.
Status flush_silence(const CaptureLinks& links, uint64_t token, LaneAudio& audio) {
  // Two blocks of zeros are enough: the first fills up the carried frames, the second brings out
  // the tail the converter still holds. With block_len 960 and 500 frames carried, 2420 frames
  // give two blocks, and the 500 left over are all zeros.
  std::vector<float> zeros(2 * audio.block_len, 0.0f);
  if (auto handed = hand_over(links, token, 0, audio, zeros); !handed) return handed;
  links.deliver(token, 0, std::span<const float>(SILENCE_BLOCK));
  return {};
}

Result<LaneAudio> prepare_lane_audio(uint32_t sample_rate) {
  LaneAudio audio;
  if (sample_rate == TARGET_SAMPLE_RATE) return audio;
  // Asks for 20 ms, such as 960 frames at 48000 Hz. The converter may raise this, so block_len is
  // read back from it: at 11025 Hz the request is 220 frames, but blocks must be multiples of 441.
  auto converter = SampleRateConverter::create(sample_rate, TARGET_SAMPLE_RATE, sample_rate / 50);
  if (!converter) return Error{converter.error()};
  audio.block_len = converter->input_block();
  audio.converter.emplace(std::move(*converter));
  return audio;
}

void write_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

}  // namespace

Result<std::string> parse_device_uid(const std::string& uid) {
  // Only the first colon separates, so an identifier may contain colons itself: "host:a:b" yields
  // "a:b". The host is compared without regard to ASCII case, the identifier is returned
  // unchanged.
  auto colon = uid.find(':');
  if (colon == std::string::npos) {
    return Error{"failed to parse device ID \"" + uid + "\": expected \"host:device_id\" format"};
  }
  std::string host = uid.substr(0, colon);
  if (!equals_ignoring_ascii_case(host, AUDIO_UID_HOST)) {
    return Error{"host \"" + host + "\" is not supported on this platform"};
  }
  return uid.substr(colon + 1);
}

Status run_capture(const CaptureLinks& links, uint64_t token, size_t lane, const std::string& uid,
                   const StopSignal& stop) {
  auto id = parse_device_uid(uid);
  if (!id) return Error{id.error()};
  // Everything below is released in the reverse order of its making: the stream first (no
  // callback runs after that), then the queue, the converter and the endpoint.
  auto endpoint = find_endpoint(links.layer, *id);
  if (!endpoint) return Error{"Device unavailable"};
  if (lane == 0 && endpoint->direction != AudioDirection::Output) {
    return Error{"Device does not support output"};
  }
  if (lane != 0 && endpoint->direction != AudioDirection::Input) {
    return Error{"Device does not support input"};
  }
  auto format = links.layer.default_format(*endpoint);
  if (!format) return Error{format.error()};
  auto audio = prepare_lane_audio(format->sample_rate);
  if (!audio) return Error{audio.error()};

  auto [sender, receiver] = make_block_queue(CAPTURE_QUEUE_CAPACITY);
  auto on_data = make_data_callback(format->sample_type, StreamDataState{sender, format->channels});
  if (!on_data) {
    return Error{"Unsupported format " + std::string(sample_type_name(format->sample_type))};
  }
  // Moving the last local sender leaves one in each callback and none here, so the queue closes
  // when the stream's callbacks are gone instead of being held open by this function.
  auto on_error = make_error_callback(StreamErrorState{std::move(sender)});
  auto stream =
      links.layer.build_input_stream(*endpoint, *format, std::move(*on_data), std::move(on_error));
  if (!stream) return Error{stream.error()};
  if (auto started = (*stream)->start(); !started) return started;

  bool had_data = false;
  while (!stop.requested.load()) {
    // The timeout also bounds how long a quiet device can delay the check for a stop request.
    auto receipt = receiver.receive(CAPTURE_POLL_INTERVAL);
    if (std::holds_alternative<QueueTimedOut>(receipt)) {
      // Lane 0 treats a poll interval without any block as the end of an utterance. Clearing
      // had_data makes this happen once for each pause, and not before the first block; the other
      // lanes just keep waiting.
      if (lane != 0 || !had_data) continue;
      if (auto flushed = flush_silence(links, token, *audio); !flushed) return flushed;
      had_data = false;
      continue;
    }
    auto* block = std::get_if<Samples>(&receipt);
    // A StreamFailed message and a closed queue both end the lane here.
    if (!block) return Error{"Audio stream interrupted"};
    if (auto handed = hand_over(links, token, lane, *audio, block->samples); !handed) {
      return handed;
    }
    had_data = true;
  }
  return {};
}

void capture_thread(const CaptureLinks& links, uint64_t token, size_t lane, const std::string& uid,
                    std::shared_ptr<StopSignal> stop) {
  try {
    auto captured = run_capture(links, token, lane, uid, *stop);
    if (captured) return;
    write_line("Capture " + std::to_string(lane) + ": " + captured.error());
    // Only an error gets this far; a requested stop returns above without telling the sink.
    links.deliver(token, lane, std::nullopt);
  } catch (const FatalError&) {
    // The session lock was abandoned by a failing thread: end without a word.
  }
}

Result<CaptureHandle> start_capture_on(CaptureLinks links, uint64_t token, size_t lane,
                                       const std::string& uid) {
  // The detached thread owns copies of the links, the uid and the stop signal, so it may outlive
  // this call and the handle. The audio layer is held by reference and must outlive the thread.
  auto stop = std::make_shared<StopSignal>();
  try {
    std::thread([links = std::move(links), token, lane, uid, stop]() mutable {
      std::string name = "capture-" + std::to_string(lane);
      pthread_setname_np(pthread_self(), name.c_str());
      capture_thread(links, token, lane, uid, std::move(stop));
    }).detach();
  } catch (const std::system_error& e) {
    return Error{e.what()};
  }
  return CaptureHandle(std::move(stop));
}

Result<CaptureHandle> start_capture(uint64_t token, size_t lane, const std::string& uid) {
  return start_capture_on(CaptureLinks{platform_audio_layer(), on_audio_chunk}, token, lane, uid);
}
