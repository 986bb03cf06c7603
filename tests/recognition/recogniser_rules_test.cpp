// The rules around a recognition that need no model: encoder context, input padding, the
// no-speech filter with joining and trimming, text repair, error texts and the parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/unicode_text.h"
#include "recognition/recogniser.h"
#include "recognition/transcription.h"

namespace {

// The rows follow whole 320-sample steps, rounded up to a multiple of 32, plus 64, with a cap of
// 1500. For 10560 samples that is 33 steps, rounded to 64, giving 128; 1409 steps would give 1440
// + 64 = 1504 and are capped.
TEST(AudioContext, GrowsWithTheJobInStepsOf32PlusTheMargin) {
  const struct {
    size_t samples;
    int audio_ctx;
  } cases[] = {
      {0, 64},
      {319, 64},
      {320, 96},
      {10240, 96},
      {10560, 128},
      {14400, 128},
      {19200, 128},
      {33600, 192},
      {52800, 256},
      {72000, 320},
      {91200, 352},
      {110400, 416},
      {112000, 416},
      {1408 * 320, 1472},
      {1409 * 320, 1500},
      {std::numeric_limits<size_t>::max(), 1500},
  };
  // The largest size_t checks that the cap holds without wrapping on the way to int.
  for (const auto& c : cases) EXPECT_EQ(recognition_audio_ctx(c.samples), c.audio_ctx) << c.samples;
}

TEST(RecognitionInput, LeadInZerosThenTheSamplesPaddedToTheMinimum) {
  // The length is 3200 lead-in zeros plus the samples, but at least 19200. So 15999 samples get
  // one zero at the end, 16000 fit exactly and 16001 give 19201.
  const struct {
    size_t samples, input;
  } cases[] = {{0, 19200}, {15999, 19200}, {16000, 19200}, {16001, 19201}, {112000, 115200}};
  for (const auto& c : cases) {
    std::vector<float> samples(c.samples, 0.5f);
    auto input = recognition_input(samples);
    ASSERT_EQ(input.size(), c.input) << c.samples;
    for (size_t i = 0; i < input.size(); ++i) {
      bool is_sample = i >= LEAD_IN_SAMPLES && i < LEAD_IN_SAMPLES + c.samples;
      // ASSERT stops at the first wrong sample instead of reporting thousands. 0.5 and 0 are exact
      // as floats, so plain equality holds.
      ASSERT_EQ(input[i], is_sample ? 0.5f : 0.0f) << c.samples << " at " << i;
    }
  }
}

struct Segment {
  float no_speech_prob;
  const char* text;
};

// Serves the segments and records which texts were asked for.
struct FakeSegments {
  std::vector<Segment> segments;
  std::vector<int> texts_read;
  // Both callbacks point back into this object, so it must outlive the source it returns.
  SegmentSource source() {
    return {static_cast<int>(segments.size()), [this](int i) { return segments[i].no_speech_prob; },
            [this](int i) {
              texts_read.push_back(i);
              return segments[i].text;
            }};
  }
};

TEST(SegmentText, KeepsSegmentsStrictlyBelowTheLimitJoinedAndTrimmed) {
  // The nearest float below the limit, paired with the limit itself, shows that the comparison is
  // strict. NaN compares false with everything, so such a segment is dropped too.
  const float just_below = std::nextafter(NO_SPEECH_LIMIT, 0.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<Segment> segments;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{{0.1f, " Hello"}, {0.2f, " world. "}}, "Hello world."},
      {{{0.1f, "你好"}, {0.1f, "世界"}}, "你好世界"},
      {{{NO_SPEECH_LIMIT, "dropped"}, {just_below, "kept"}}, "kept"},
      {{{nan, "dropped"}, {1.0f, "dropped"}, {0.0f, " a "}}, "a"},
      {{{0.0f, "a "}, {0.0f, "\xe3\x80\x80"}, {0.0f, " b"}}, "a \xe3\x80\x80 b"},
      {{{0.0f, "\xe3\x80\x80\t"}, {0.0f, "\n "}}, ""},
      {{{0.0f, "a\xff"}}, "a\xef\xbf\xbd"},
  };
  // Trimming applies to the joined text, not to each segment: "a ", an ideographic space and " b"
  // keep all the white space between the letters.
  for (const auto& c : cases) {
    FakeSegments fake{c.segments, {}};
    auto text = collect_segment_text(fake.source());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(SegmentText, ReadsTextsOnlyOfKeptSegmentsAndRefusesAMissingOne) {
  FakeSegments dropped_null{{{0.9f, nullptr}, {0.1f, "x"}}, {}};
  auto text = collect_segment_text(dropped_null.source());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "x");
  // Segment 0 has a null text but is over the limit, so its text must not even be asked for.
  EXPECT_EQ(dropped_null.texts_read, std::vector<int>{1});

  FakeSegments kept_null{{{0.1f, "x"}, {0.1f, nullptr}}, {}};
  // One kept segment without text fails the whole result; the "x" before it is not returned.
  EXPECT_EQ(collect_segment_text(kept_null.source()).error(), "Whisper returned a null pointer.");
}

TEST(Utf8Repair, ReplacesEachMaximalInvalidSequenceOnce) {
  // A cut-off but so far valid sequence becomes one replacement character. Where the second byte
  // is not allowed after the first, as in overlong forms, surrogates and values above U+10FFFF,
  // each byte gets its own. The literal before "a" is split because a hex escape would swallow
  // that letter as another digit.
  const std::string R = "\xef\xbf\xbd";
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"plain", "plain"},
      {"\xe4\xbd\xa0\xf0\x9f\x98\x80", "\xe4\xbd\xa0\xf0\x9f\x98\x80"},
      {"\xff", R},
      {"a\x80z", "a" + R + "z"},
      {"\xe4\xbd", R},
      {"\xe4\xbd"
       "a",
       R + "a"},
      {"\xf0\x9f\x98", R},
      {"\xc0\xaf", R + R},
      {"\xed\xa0\x80", R + R + R},
      {"\xf4\x90\x80\x80", R + R + R + R},
      {"\xe0\x80\xaf", R + R + R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_invalid_utf8(c.bytes), c.text) << c.bytes;
}

TEST(WhiteSpaceTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  // Trimming must go by code point, not by byte: the last row's first character ends in the byte
  // A0, which is also the last byte of a no-break space, and has to stay whole.
  const struct {
    std::string text, trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\fabc", "abc"},
      {"\xe3\x80\x80", ""},
      {"\xc2\xa0x\xe2\x80\xa8\xc2\x85", "x"},
      {"\xe1\x9a\x80\xe2\x80\x80y\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f", "y"},
      {"a \xe3\x80\x80 b", "a \xe3\x80\x80 b"},
      {"\xe2\x80\x8bz\xe2\x80\x8b",
       "\xe2\x80\x8bz\xe2\x80\x8b"},  // zero width space is not white space
      {"\xe4\xbd\xa0\xe3\x80\x80", "\xe4\xbd\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

// Codes without a text of their own, positive or negative, fall back to the generic one with the
// number in it.
TEST(WhisperFailure, ErrorTextForEachResult) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {-1, "Failed to calculate the spectrogram for some reason."},
      {7, "Failed to run the encoder."},
      {8, "Failed to run the decoder."},
      {-5, "Generic whisper error. Varies depending on the function. Error code: -5"},
      {1, "Generic whisper error. Varies depending on the function. Error code: 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper_failure_text(c.code), c.text);
}

TEST(TranscriptionParams, OverrideTheGreedyDefaults) {
  for (const char* language : {"en", "zh"}) {
    whisper_full_params p = transcription_params(112000, language);
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(p.greedy.best_of, 1);
    EXPECT_EQ(p.n_threads, RECOGNITION_THREADS);
    EXPECT_STREQ(p.language, language);
    EXPECT_TRUE(p.no_context);
    EXPECT_TRUE(p.no_timestamps);
    EXPECT_TRUE(p.single_segment);
    EXPECT_FALSE(p.print_special);
    EXPECT_FALSE(p.print_progress);
    EXPECT_FALSE(p.print_realtime);
    EXPECT_FALSE(p.print_timestamps);
    EXPECT_TRUE(p.suppress_nst);
    // Without an increment whisper.cpp does not decode again at higher temperatures.
    EXPECT_EQ(p.temperature_inc, 0.0f);
    // 112000 samples are 350 steps, rounded up to 352, plus 64.
    EXPECT_EQ(p.audio_ctx, 416);
    // Kept defaults.
    EXPECT_EQ(p.n_max_text_ctx, 16384);
    // Written as literals, so a library update that changes a default shows up here.
    EXPECT_FALSE(p.translate);
    EXPECT_FALSE(p.detect_language);
    EXPECT_EQ(p.temperature, 0.0f);
    EXPECT_EQ(p.no_speech_thold, 0.6f);
    EXPECT_TRUE(p.suppress_blank);
    EXPECT_FALSE(p.token_timestamps);
    EXPECT_FALSE(p.vad);
    EXPECT_EQ(p.logits_filter_callback, nullptr);
  }
  EXPECT_EQ(transcription_params(0, "en").initial_prompt, nullptr);
  EXPECT_STREQ(transcription_params(0, "zh").initial_prompt, "以下是简体中文的普通话转写。");
  // 14 characters of three UTF-8 bytes each; the count would reveal a literal compiled in another
  // encoding.
  EXPECT_EQ(std::string(transcription_params(0, "zh").initial_prompt).size(), 42u);
}

}  // namespace
