/*
 * Loads the model once and turns each job's samples into text. load_recogniser checks the path,
 * lets load_context check the file and replay the same open stream to whisper.cpp, then makes a
 * decoding state on the resulting context. For a job, transcribe_chunk builds the parameters, and
 * run_transcription pads the samples, runs the model and passes the segments to
 * collect_segment_text. Each run overwrites the results in the one state, so the text is copied
 * out before the next run starts.
 */
#include "recognition/recogniser.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <utility>

#include "core/unicode_text.h"
#include "recognition/model_file.h"
#include "recognition/transcription.h"
#include "whisper.h"

namespace {

// Returned for an unusable path, a model that won't load and a failed state alike, so the caller
// can't tell them apart.
constexpr const char* CONTEXT_FAILED = "Failed to create a new whisper context.";
constexpr const char* REPLACEMENT_CHARACTER = "\xef\xbf\xbd";

// Our diagnostic lines are the only ones on standard error.
void discard_log(ggml_log_level, const char*, void*) {}

whisper_context_params recogniser_context_params() {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = {0, nullptr};
  params.dtw_mem_size = size_t{128} * 1024 * 1024;
  return params;
}

// The model path as whisper.cpp takes it: a NUL inside would name another file, and the path
// must be UTF-8.
bool usable_model_path(const std::string& path) {
  // Valid UTF-8 comes back unchanged, so any difference means the path held an invalid sequence.
  return path.find('\0') == std::string::npos && replace_invalid_utf8(path) == path;
}

// The checked model as whisper.cpp's loader reads it: exactly the bytes that were checked, from
// the same open file. Should the file shrink meanwhile, what is missing reads as zeros, which no
// tensor record accepts.
struct CheckedModel {
  std::ifstream& file;
  uint64_t size;
  // Counts the bytes asked for, not those received, so the end is still reached if the file has
  // shrunk.
  uint64_t consumed = 0;
};

whisper_model_loader checked_model_loader(CheckedModel& model) {
  whisper_model_loader loader{};
  loader.context = &model;
  loader.read = [](void* context, void* output, size_t size) {
    auto& model = *static_cast<CheckedModel*>(context);
    model.file.read(static_cast<char*>(output), static_cast<std::streamsize>(size));
    const auto got = static_cast<size_t>(std::max<std::streamsize>(0, model.file.gcount()));
    std::memset(static_cast<char*>(output) + got, 0, size - got);
    model.consumed += size;
    return size;
  };
  loader.eof = [](void* context) {
    const auto& model = *static_cast<CheckedModel*>(context);
    // True only after a read goes past the end, as with a stream. Reading exactly the last byte
    // leaves it false; the loader's attempt at one more tensor record then turns it true and ends
    // its loop.
    return model.consumed > model.size;
  };
  loader.close = [](void*) {};
  return loader;
}

// The context of the model file, or null when the file is missing or damaged.
whisper_context* load_context(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return nullptr;
  Result<uint64_t> size = check_whisper_model(file);
  // The check has moved the read position, so loading has to start again at byte 0.
  if (!size || !file.seekg(0)) return nullptr;
  CheckedModel model{file, *size};
  // The loader points at the local model and stream, so both must live until the init call
  // returns.
  whisper_model_loader loader = checked_model_loader(model);
  try {
    return whisper_init_with_params_no_state(&loader, recogniser_context_params());
  } catch (const std::exception&) {
    return nullptr;  // whisper.cpp throws when no buffer type fits a tensor
  }
}

}  // namespace

// Leaves nulls behind, so the destructor of the moved-from object frees nothing.
Recogniser::Recogniser(Recogniser&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      state_(std::exchange(other.state_, nullptr)) {}

Recogniser& Recogniser::operator=(Recogniser&& other) noexcept {
  // Without this test a self-move would free the model and leave both pointers null.
  if (this != &other) {
    release();
    context_ = std::exchange(other.context_, nullptr);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

Recogniser::~Recogniser() { release(); }

void Recogniser::release() {
  if (state_) whisper_free_state(std::exchange(state_, nullptr));
  if (context_) whisper_free(std::exchange(context_, nullptr));
}

Result<Recogniser> load_recogniser(const std::filesystem::path& resource_models_dir) {
  whisper_log_set(discard_log, nullptr);
  const std::string path = (resource_models_dir / WHISPER_MODEL_FILE).string();
  if (!usable_model_path(path)) return Error{CONTEXT_FAILED};
  whisper_context* context = load_context(path);
  if (!context) return Error{CONTEXT_FAILED};
  whisper_state* state = whisper_init_state(context);
  if (!state) {
    // No Recogniser owns the context yet, so it has to be freed by hand.
    whisper_free(context);
    return Error{CONTEXT_FAILED};
  }
  return Recogniser(context, state);
}

whisper_full_params transcription_params(size_t sample_count, const char* language) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.strategy = WHISPER_SAMPLING_GREEDY;
  params.greedy.best_of = 1;
  params.n_threads = RECOGNITION_THREADS;
  params.language = language;
  params.initial_prompt = std::string_view(language) == "zh" ? CHINESE_INITIAL_PROMPT : nullptr;
  // The state is reused from job to job; this keeps the text of an earlier job from prompting the
  // next.
  params.no_context = true;
  params.no_timestamps = true;
  params.single_segment = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_nst = true;
  // With no temperature step, a poor decode isn't retried at a higher temperature.
  params.temperature_inc = 0.0f;
  params.audio_ctx = recognition_audio_ctx(sample_count);
  return params;
}

Result<std::string> run_transcription(Recogniser& recogniser, std::span<const float> samples,
                                      const whisper_full_params& params) {
  const std::vector<float> input = recognition_input(samples);
  int code = whisper_full_with_state(recogniser.context(), recogniser.state(), params, input.data(),
                                     static_cast<int>(input.size()));
  if (code != 0) return Error{whisper_failure_text(code)};
  whisper_state* state = recogniser.state();
  // The text pointers belong to the state; collect_segment_text copies them into its own string
  // before returning.
  return collect_segment_text(SegmentSource{
      whisper_full_n_segments_from_state(state),
      [state](int i) { return whisper_full_get_segment_no_speech_prob_from_state(state, i); },
      [state](int i) { return whisper_full_get_segment_text_from_state(state, i); }});
}

Result<std::string> transcribe_chunk(Recogniser& recogniser, std::span<const float> samples,
                                     std::string_view language) {
  const std::string code(language);  // whisper.cpp wants it NUL-terminated
  return run_transcription(recogniser, samples, transcription_params(samples.size(), code.c_str()));
}

// Whole steps are rounded up to a multiple of 32, then the margin is added: 16000 samples give 50
// positions, rounded to 64, plus 64 makes 128. The margin also has to cover the lead-in, 10
// positions that sample_count leaves out. Even 0 samples give 64, enough for the 60 positions of
// the minimum input.
int recognition_audio_ctx(size_t sample_count) {
  size_t positions = sample_count / AUDIO_CTX_STEP_SAMPLES;
  size_t rounded = (positions + 31) / 32 * 32;
  return static_cast<int>(std::min<size_t>(AUDIO_CTX_MAX, rounded + AUDIO_CTX_MARGIN));
}

// With 10000 samples the lead-in makes 13200, so 6000 zeros follow to reach 19200. With 20000 the
// result is 23200 long and has no zeros at the end.
std::vector<float> recognition_input(std::span<const float> samples) {
  std::vector<float> input(std::max(MIN_RECOGNITION_SAMPLES, LEAD_IN_SAMPLES + samples.size()),
                           0.0f);
  std::copy(samples.begin(), samples.end(), input.begin() + LEAD_IN_SAMPLES);
  return input;
}

std::string whisper_failure_text(int code) {
  switch (code) {
    case -1:
      return "Failed to calculate the spectrogram for some reason.";
    case 7:
      return "Failed to run the encoder.";
    case 8:
      return "Failed to run the decoder.";
    default:
      return "Generic whisper error. Varies depending on the function. Error code: " +
             std::to_string(code);
  }
}

Result<std::string> collect_segment_text(const SegmentSource& segments) {
  std::string joined;
  for (int i = 0; i < segments.count; ++i) {
    // NaN fails the comparison and is dropped with the rest.
    if (!(segments.no_speech_prob(i) < NO_SPEECH_LIMIT)) continue;
    const char* text = segments.text(i);
    // A null text fails the whole job, and text already joined is discarded.
    if (!text) return Error{"Whisper returned a null pointer."};
    joined += replace_invalid_utf8(text);
  }
  // Trimming waits until all segments are joined, so spaces between them survive.
  return std::string(trim_white_space(joined));
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Well-formed sequences (Unicode table 3-7): the length and the range of the second byte.
    size_t tail = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      tail = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      tail = 2;
      // These narrower ranges reject overlong forms (after E0 and F0), surrogates (after ED) and
      // values above U+10FFFF (after F4).
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      tail = 3;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    }
    size_t valid = 1;  // the lead and the continuation bytes that fit so far
    while (tail > 0 && valid <= tail && i + valid < bytes.size()) {
      unsigned char c = static_cast<unsigned char>(bytes[i + valid]);
      if (c < (valid == 1 ? low : 0x80) || c > (valid == 1 ? high : 0xbf)) break;
      ++valid;
    }
    // E2 82 41 stops with valid at 2, so the first two bytes become one replacement character and
    // 41 is read next as "A". A byte that can't lead a sequence has tail 0 and is replaced alone.
    if (tail > 0 && valid == tail + 1) {
      out.append(bytes.substr(i, valid));
    } else {
      out += REPLACEMENT_CHARACTER;
    }
    i += valid;
  }
  return out;
}
