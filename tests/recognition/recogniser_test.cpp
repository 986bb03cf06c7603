// The recogniser on whisper.cpp with generated fixture models: "speech" decodes its fixed text
// with a no-speech probability of 0.5 in every decoder row, "silence" the same text at 0.9;
// "sot-silence" puts 0.996 in the row of <|startoftranscript|> and about 0 in every other,
// "sot-speech" the reverse.
#include "recognition/recogniser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "recognition/model_file.h"
#include "recognition/transcription.h"

namespace {

namespace fs = std::filesystem;

const fs::path FIXTURES = PENDREL_WHISPER_FIXTURES;
const std::string FIXTURE_TEXT = "Hello 你好";

Recogniser load_fixture(const char* name) {
  auto recogniser = load_recogniser(FIXTURES / name);
  if (!recogniser) ADD_FAILURE() << recogniser.error();
  return std::move(*recogniser);
}

// A folder of its own for a test's model files, removed afterwards.
struct ScratchFolder {
  fs::path path =
      fs::temp_directory_path() /
      ("pendrel-recogniser-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
       "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  ScratchFolder() { fs::create_directories(path); }
  ~ScratchFolder() { fs::remove_all(path); }
};

float first_no_speech_prob(const Recogniser& recogniser) {
  EXPECT_EQ(whisper_full_n_segments_from_state(recogniser.state()), 1);
  return whisper_full_get_segment_no_speech_prob_from_state(recogniser.state(), 0);
}

TEST(Recogniser, TranscribesJobsOfEveryLengthInBothLanguages) {
  Recogniser recogniser = load_fixture("speech");
  for (size_t samples : {size_t{0}, size_t{15999}, size_t{16000}, size_t{112000}}) {
    for (const char* language : {"en", "zh"}) {
      std::vector<float> job(samples, 0.01f);
      auto text = transcribe_chunk(recogniser, job, language);
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, FIXTURE_TEXT) << samples << " samples in " << language;
    }
  }
}

// whisper.cpp 1.9.1 read the no-speech probability from a logits row that the prompt's decode
// never writes: about 0 on a fresh state and a stale value later.
TEST(Recogniser, NoSpeechProbabilityIsThatOfTheFirstPass) {
  Recogniser speech = load_fixture("speech");
  Recogniser silence = load_fixture("silence");
  std::vector<float> job(16000, 0.0f);
  for (int run = 0; run < 2; ++run) {
    auto text = transcribe_chunk(speech, job, "en");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, FIXTURE_TEXT);
    EXPECT_NEAR(first_no_speech_prob(speech), 0.5f, 0.01f) << "run " << run;

    text = transcribe_chunk(silence, job, "zh");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "") << "0.9 is not below the limit";
    EXPECT_NEAR(first_no_speech_prob(silence), 0.9f, 0.01f) << "run " << run;
  }
}

// Whisper's no-speech probability is that of the row of <|startoftranscript|> in the first pass:
// row 0 for "en", and after <|startofprev|> and the prompt's tokens for "zh". The rows of the
// prompt's other tokens, its last among them, say nothing about it.
TEST(Recogniser, NoSpeechProbabilityIsReadAtTheStartOfTranscript) {
  const struct {
    const char* fixture;
    float no_speech_prob;
    std::string text;
  } cases[] = {
      {"sot-silence", 0.996f, ""},
      {"sot-speech", 0.0001f, FIXTURE_TEXT},
  };
  std::vector<float> job(16000, 0.0f);
  for (const auto& c : cases) {
    Recogniser recogniser = load_fixture(c.fixture);
    // The fixture's vocabulary has the single bytes, so the prompt moves the start further in.
    std::vector<whisper_token> prompt(64);
    EXPECT_EQ(whisper_tokenize(recogniser.context(), CHINESE_INITIAL_PROMPT, prompt.data(), 64),
              42);
    for (const char* language : {"en", "zh", "en"}) {
      auto text = transcribe_chunk(recogniser, job, language);
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, c.text) << c.fixture << " in " << language;
      EXPECT_NEAR(first_no_speech_prob(recogniser), c.no_speech_prob, 0.002f)
          << c.fixture << " in " << language;
    }
  }
}

TEST(Recogniser, AMissingOrDamagedModelGivesNoContext) {
  ScratchFolder folder;
  const std::string refused = "Failed to create a new whisper context.";
  EXPECT_EQ(load_recogniser(folder.path).error(), refused) << "missing";

  std::ifstream source(FIXTURES / "speech" / WHISPER_MODEL_FILE, std::ios::binary);
  std::string model((std::istreambuf_iterator<char>(source)), {});
  const struct {
    const char* name;
    std::string bytes;
  } damaged[] = {
      {"empty", ""},
      {"garbage", std::string(4096, '\x5a')},
      {"truncated", model.substr(0, model.size() * 3 / 5)},
      {"header only", model.substr(0, 48)},
  };
  for (const auto& d : damaged) {
    std::ofstream(folder.path / WHISPER_MODEL_FILE, std::ios::binary | std::ios::trunc) << d.bytes;
    auto loaded = load_recogniser(folder.path);
    ASSERT_FALSE(loaded) << d.name;
    EXPECT_EQ(loaded.error(), refused) << d.name;
  }
  fs::remove(folder.path / WHISPER_MODEL_FILE);
  fs::create_directory(folder.path / WHISPER_MODEL_FILE);
  EXPECT_EQ(load_recogniser(folder.path).error(), refused) << "a folder in its place";
  EXPECT_EQ(load_recogniser(fs::path(std::string("speech\0x", 8))).error(), refused)
      << "NUL in path";
}

// Each file once crashed whisper.cpp's loader, exhausted memory or loaded as a model it is not.
// The check names the damage; loading answers the one error text.
TEST(Recogniser, ADamagedModelFileIsRefusedBeforeWhisperReadsIt) {
  const struct {
    const char* damage;
    const char* reason;
  } cases[] = {
      {"random-after-magic", "n_vocab is out of range"},
      {"audio-layers-overflow", "n_audio_layer is out of range"},
      {"zero-heads", "n_audio_head is out of range"},
      {"heads-not-dividing-width", "a head count does not divide the width"},
      {"unknown-ftype", "unknown ftype"},
      {"mel-filter-size", "wrong mel filter sizes"},
      {"vocabulary-longer-than-header", "more tokens than n_vocab"},
      {"token-past-the-end", "a token runs past the end of the file"},
      {"tensor-type", "a tensor has an unknown type"},
      {"tensor-dimensions", "a tensor has too many dimensions"},
      {"tensor-shape", "tensor decoder.blocks.0.mlp.0.bias has the wrong shape"},
      {"tensor-listed-twice", "tensor encoder.blocks.0.attn_ln.weight is listed twice"},
      {"truncated-tensor-data", "tensor decoder.ln.bias runs past the end of the file"},
      {"trailing-bytes", "bytes after the last tensor"},
  };
  for (const auto& c : cases) {
    const fs::path folder = FIXTURES / "damaged" / c.damage;
    std::ifstream file(folder / WHISPER_MODEL_FILE, std::ios::binary);
    ASSERT_TRUE(file) << c.damage;
    auto checked = check_whisper_model(file);
    ASSERT_FALSE(checked) << c.damage;
    EXPECT_EQ(checked.error(), c.reason) << c.damage;
    auto loaded = load_recogniser(folder);
    ASSERT_FALSE(loaded) << c.damage;
    EXPECT_EQ(loaded.error(), "Failed to create a new whisper context.") << c.damage;
  }
}

TEST(Recogniser, TheCheckPassesEveryFixtureModel) {
  for (const char* name : {"speech", "silence", "sot-silence", "sot-speech"}) {
    const fs::path model = FIXTURES / name / WHISPER_MODEL_FILE;
    std::ifstream file(model, std::ios::binary);
    auto checked = check_whisper_model(file);
    ASSERT_TRUE(checked) << name << ": " << checked.error();
    EXPECT_EQ(*checked, fs::file_size(model)) << name;
  }
}

TEST(Recogniser, AFailingRunGivesItsErrorText) {
  Recogniser recogniser = load_fixture("speech");
  whisper_full_params params = transcription_params(0, "en");
  params.audio_ctx = AUDIO_CTX_MAX + 100;  // beyond the model's encoder window
  auto text = run_transcription(recogniser, {}, params);
  EXPECT_EQ(text.error(),
            "Generic whisper error. Varies depending on the function. Error code: -5");
}

TEST(Recogniser, MovesKeepOneOwner) {
  Recogniser first = load_fixture("speech");
  Recogniser second = std::move(first);
  EXPECT_EQ(first.context(), nullptr);
  EXPECT_EQ(first.state(), nullptr);
  first = std::move(second);
  ASSERT_NE(first.context(), nullptr);
  std::vector<float> job(100, 0.0f);
  EXPECT_TRUE(transcribe_chunk(first, job, "en"));
}

}  // namespace
