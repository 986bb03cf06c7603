// The speech recogniser: the Whisper model loaded with whisper.cpp together with one decoding
// state, and the recognition of one job's 16 kHz mono samples in "en" or "zh" with a fixed set
// of parameters (greedy, no timestamps, one segment, no carried context, an encoder context
// sized to the job). The pure rules around the call are declared here too, so they can be
// checked without a model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct whisper_context;
struct whisper_state;

constexpr int RECOGNITION_THREADS = 6;
constexpr size_t LEAD_IN_SAMPLES = 3200;
constexpr size_t MIN_RECOGNITION_SAMPLES = 19200;
constexpr float NO_SPEECH_LIMIT = 0.75f;
constexpr size_t AUDIO_CTX_STEP_SAMPLES = 320;
constexpr int AUDIO_CTX_MARGIN = 64;
constexpr int AUDIO_CTX_MAX = 1500;

constexpr const char* WHISPER_MODEL_FILE = "ggml-small.bin";
constexpr const char* CHINESE_INITIAL_PROMPT =
    "\xe4\xbb\xa5\xe4\xb8\x8b\xe6\x98\xaf\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87\xe7\x9a"
    "\x84\xe6\x99\xae\xe9\x80\x9a\xe8\xaf\x9d\xe8\xbd\xac\xe5\x86\x99\xe3\x80\x82";  // 以下是简体中文的普通话转写。

// Owns a whisper.cpp context and its one decoding state; the state is freed before the context.
class Recogniser {
 public:
  Recogniser(whisper_context* context, whisper_state* state) : context_(context), state_(state) {}
  Recogniser(Recogniser&& other) noexcept;
  Recogniser& operator=(Recogniser&& other) noexcept;
  Recogniser(const Recogniser&) = delete;
  Recogniser& operator=(const Recogniser&) = delete;
  ~Recogniser();

  whisper_context* context() const { return context_; }
  whisper_state* state() const { return state_; }

 private:
  void release();
  whisper_context* context_;
  whisper_state* state_;
};

// Loads "ggml-small.bin" from the folder.
Result<Recogniser> load_recogniser(const std::filesystem::path& resource_models_dir);

// The recognised text, possibly empty. The recogniser is used by this call alone.
Result<std::string> transcribe_chunk(Recogniser& recogniser, std::span<const float> samples,
                                     std::string_view language);

// Encoder positions for a job of this many samples: a margin over its length, in steps of 32.
int recognition_audio_ctx(size_t sample_count);

// The lead-in zeros, the samples, and zeros at the end up to the minimum length.
std::vector<float> recognition_input(std::span<const float> samples);

// The error text for a non-zero result of whisper_full_with_state.
std::string whisper_failure_text(int code);

// The segments of one result, read one by one: the text is asked for only when the segment is
// kept, and may be null.
struct SegmentSource {
  int count = 0;
  std::function<float(int segment)> no_speech_prob;
  std::function<const char*(int segment)> text;
};

// Joins the texts of the segments whose no-speech probability is below the limit, and trims it.
Result<std::string> collect_segment_text(const SegmentSource& segments);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);
