/*
 * Tests the conversion of mono blocks from several input rates to 16 kHz: the block sizes chosen
 * at creation, the texts of refusals, and the quality of the sound. A helper sends consecutive
 * blocks of one continuous sine through a single converter and joins the results, so an error at a
 * block's edge shows in the joined output. The tone tests leave out the first two output blocks
 * and judge the rest against a computed sine or a level limit.
 */
#include "audio/sample_rate_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

struct Tone {
  double frequency;
  double amplitude;
};

// `blocks` input blocks of a sine at the input rate, converted block by block.
std::vector<float> convert_sine(SampleRateConverter& converter, uint32_t input_rate, Tone tone,
                                size_t blocks) {
  std::vector<float> output;
  // Counts on across the blocks, so the sine's phase runs through; starting each block at 0 would
  // put a jump at the edges.
  size_t n = 0;
  for (size_t b = 0; b < blocks; ++b) {
    std::vector<float> block(converter.input_block());
    for (auto& sample : block) {
      sample = static_cast<float>(tone.amplitude * std::sin(2 * std::numbers::pi * tone.frequency *
                                                            static_cast<double>(n++) / input_rate));
    }
    auto converted = converter.process(block);
    EXPECT_TRUE(converted.has_value());
    // The check above records a failure but runs on, and a gtest ASSERT can't be used in a
    // function that returns a value, so this stops before the result is read.
    if (!converted) return output;
    EXPECT_EQ(converted->size(), converter.output_block());
    output.insert(output.end(), converted->begin(), converted->end());
  }
  return output;
}

double rms(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(SampleRateConverterTest, BlocksFollowFromTheRatesAndTwentyMilliseconds) {
  struct Case {
    uint32_t rate;
    size_t input_block;
    size_t output_block;
  };
  // Both sizes keep the exact ratio of the rates. 44100 to 16000 is 441 to 160, so 882 gives 320;
  // 11025 to 16000 is 441 to 640, so the 220 frames asked for (11025 / 50, cut) are raised to 441.
  for (auto c :
       {Case{48000, 960, 320}, Case{44100, 882, 320}, Case{22050, 441, 320}, Case{11025, 441, 640},
        Case{8000, 160, 320}, Case{96000, 1920, 320}, Case{32000, 640, 320}}) {
    auto converter = SampleRateConverter::create(c.rate, 16000, c.rate / 50);
    ASSERT_TRUE(converter.has_value()) << converter.error();
    EXPECT_EQ(converter->input_block(), c.input_block) << c.rate;
    EXPECT_EQ(converter->output_block(), c.output_block) << c.rate;
  }
}

TEST(SampleRateConverterTest, ImpossibleSettingsAreRefusedWithAText) {
  struct Case {
    uint32_t input_rate;
    size_t block;
    std::string text;
  };
  for (const auto& c :
       {Case{0, 960, "Sample rates must be positive"},
        Case{48000, 0, "The converter's block must hold a frame"},
        Case{3, 1, "Cannot convert 3 Hz to 16000 Hz in blocks of at most four seconds"}}) {
    auto converter = SampleRateConverter::create(c.input_rate, 16000, c.block);
    ASSERT_FALSE(converter.has_value());
    EXPECT_EQ(converter.error(), c.text);
  }
}

TEST(SampleRateConverterTest, AShortRequestIsRaisedToTheFiltersLength) {
  auto converter = SampleRateConverter::create(48000, 16000, 3);
  ASSERT_TRUE(converter.has_value());
  EXPECT_EQ(converter->input_block() % 3, 0u);
  EXPECT_GE(converter->input_block(), 192u);
  EXPECT_EQ(converter->output_block() * 3, converter->input_block());
}

TEST(SampleRateConverterTest, ABlockOfAnotherLengthIsRefused) {
  auto converter = SampleRateConverter::create(48000, 16000, 960);
  ASSERT_TRUE(converter.has_value());
  std::vector<float> short_block(959);
  auto converted = converter->process(short_block);
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error(), "The converter takes blocks of 960 frames, got 959");
}

// A kept tone comes out as the same sine, delayed by the filter's centre.
TEST(SampleRateConverterTest, KeepsAmplitudeFrequencyAndTheStatedDelay) {
  for (uint32_t rate : {48000u, 44100u, 22050u, 11025u, 8000u}) {
    for (Tone tone : {Tone{440, 0.5}, Tone{1000, 0.25}, Tone{3000, 0.8}}) {
      auto converter = SampleRateConverter::create(rate, 16000, rate / 50);
      ASSERT_TRUE(converter.has_value());
      auto output = convert_sine(*converter, rate, tone, 25);
      // 960 input frames have their centre at 479.5, a delay of about 9.99 ms or 159.8 output
      // samples. It needn't be a whole number of samples, so the expected sine is computed at a
      // shifted time, not a shifted index.
      double delay = (static_cast<double>(converter->input_block()) - 1) / 2 / rate;
      double worst = 0;
      // The sine sets in abruptly at frame 0, and the output near that start doesn't match a
      // steady sine.
      for (size_t m = 2 * converter->output_block(); m < output.size(); ++m) {
        double t = static_cast<double>(m) / 16000 - delay;
        double expected = tone.amplitude * std::sin(2 * std::numbers::pi * tone.frequency * t);
        worst = std::max(worst, std::abs(output[m] - expected));
      }
      EXPECT_LT(worst, 2e-3 * tone.amplitude) << rate << " Hz, tone " << tone.frequency;
    }
  }
}

TEST(SampleRateConverterTest, SuppressesWhatLiesAboveTheOutputNyquistFrequency) {
  for (uint32_t rate : {48000u, 44100u}) {
    // Without the filter these would fold back into the kept band: 8400 Hz to 7600, 10000 to 6000,
    // 15000 to 1000 and 21000 to 5000.
    for (double frequency : {8400.0, 10000.0, 15000.0, 21000.0}) {
      auto converter = SampleRateConverter::create(rate, 16000, rate / 50);
      ASSERT_TRUE(converter.has_value());
      auto output = convert_sine(*converter, rate, Tone{frequency, 1.0}, 25);
      auto steady = std::span<const float>(output).subspan(2 * converter->output_block());
      EXPECT_LT(rms(steady), 1e-4) << rate << " Hz, tone " << frequency;  // below -77 dB
    }
  }
}

TEST(SampleRateConverterTest, SilenceStaysSilentAndLengthIsKeptOverManyBlocks) {
  auto converter = SampleRateConverter::create(44100, 16000, 882);
  ASSERT_TRUE(converter.has_value());
  std::vector<float> zeros(882, 0.0f);
  size_t produced = 0;
  for (int i = 0; i < 100; ++i) {
    auto converted = converter->process(zeros);
    ASSERT_TRUE(converted.has_value());
    produced += converted->size();
    for (float s : *converted) ASSERT_EQ(s, 0.0f);
  }
  EXPECT_EQ(produced, 32000u);  // 88200 frames at 44.1 kHz are 2 s at 16 kHz
}

}  // namespace
