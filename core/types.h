// The records that travel between the subsystems: languages, caption rows and messages, and the
// constants every part of the pipeline agrees on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class Language { English, Chinese };

// "en" or "zh": the language's JSON text, also the code handed to the recogniser.
std::string_view language_text(Language language);

struct Languages {
  Language from = Language::English;
  std::optional<Language> to;  // none: no translation
  bool operator==(const Languages&) const = default;
};

// Audio past capture is always 16 kHz mono.
constexpr uint32_t TARGET_SAMPLE_RATE = 16000;

// Row ids: lane token × stride + utterance number, wrapping modulo 2^64.
constexpr uint64_t ROW_ID_STRIDE = 1000000;

// Lane 0 is the computer's output, lane 1 the microphone.
constexpr size_t LANE_COUNT = 2;
std::string_view lane_source_name(size_t lane);  // "system" or "mic"

struct CaptionRow {
  uint64_t id = 0;
  uint64_t rev = 0;
  std::string text;
  std::optional<std::string> translation;
  bool final = false;
  bool operator==(const CaptionRow&) const = default;
};

// One optional row per lane, as the caption window shows them.
using CaptionRows = std::array<std::optional<CaptionRow>, LANE_COUNT>;
inline const CaptionRows NO_ROWS{};

struct CaptionMessage {
  uint64_t session = 0;
  uint64_t token = 0;
  std::string source;
  std::optional<std::string> status;
  std::optional<CaptionRow> row;
};

constexpr std::string_view CAPTURE_UNAVAILABLE_STATUS =
    "Capture unavailable. Check permissions and select the source again.";
constexpr std::string_view INFERENCE_FAILED_STATUS =
    "Local inference failed. Check the installed models or reinstall.";
