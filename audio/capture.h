// Capture threads: one per lane with a sound source. The thread opens the device through the
// audio layer (lane 0 records what an output device plays, lane 1 a microphone), takes the mono
// blocks the stream callbacks queue, converts them to 16 kHz and hands them to recognition.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/capture_handle.h"
#include "core/result.h"
#include "core/types.h"
#include "platform/audio_layer.h"

constexpr auto CAPTURE_POLL_INTERVAL = std::chrono::milliseconds(100);
// 20 ms at 16 kHz: the block length when the device needs no converter.
constexpr size_t UNCONVERTED_BLOCK_LEN = 320;
// Half a second of 16 kHz silence: what recognition needs to end an utterance.
inline constexpr std::array<float, TARGET_SAMPLE_RATE / 2> SILENCE_BLOCK{};

// Where 16 kHz blocks go; no samples means the lane has failed.
using AudioSink =
    std::function<void(uint64_t token, size_t lane, std::optional<std::span<const float>> samples)>;

// What a capture thread reaches: the layer its device lives on and the recipient of its audio.
struct CaptureLinks {
  AudioLayer& layer;
  AudioSink deliver;
};

// Starts a capture thread on the platform's audio layer, feeding on_audio_chunk. Only a thread
// that cannot be created fails here; device errors end the lane from within the thread.
Result<CaptureHandle> start_capture(uint64_t token, size_t lane, const std::string& uid);
Result<CaptureHandle> start_capture_on(CaptureLinks links, uint64_t token, size_t lane,
                                       const std::string& uid);

// The thread's body: on an error it writes "Capture {lane}: {text}" and delivers no samples.
void capture_thread(const CaptureLinks& links, uint64_t token, size_t lane, const std::string& uid,
                    std::shared_ptr<StopSignal> stop);

// Opens the device and hands its audio over until `stop` is requested (success) or it fails.
Status run_capture(const CaptureLinks& links, uint64_t token, size_t lane, const std::string& uid,
                   const StopSignal& stop);

// The endpoint identifier of a uid "host:identifier" whose host is this platform's.
Result<std::string> parse_device_uid(const std::string& uid);
