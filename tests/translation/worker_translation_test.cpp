// The recognition worker with the program's own translator wiring and real fixture models:
// English speech is translated by the shipped model; Chinese speech only by the downloaded
// model, which the worker refuses until the installed check accepts it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/wiring.h"
#include "model_store/installed_check.h"
#include "recognition/ingest.h"
#include "recognition/worker.h"
#include "tests/support/core_doubles.h"
#include "tests/translation/fixture_folder.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The recogniser double returns this for whatever it hears, in both language directions, so the
// language pair of the session picks the model and not the text. Its words are those of the check
// sentence's dictionary.
const char* const SENTENCE = "The train to London leaves tomorrow morning.";

std::string file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A SHA-256 digest fills 32 bytes of the larger buffer, and length reports that, so only the
  // filled part is turned into text below.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string text;
  digest_hex({digest, length}, text);
  return text;
}

// The installed check's table for the model files written into the folder.
std::vector<ModelFile> table_of(const fs::path& folder) {
  std::vector<ModelFile> table;
  for (const auto& model_file : MODEL_FILES) {
    fs::path file = folder / local_file_name(model_file.name);
    // Size and digest are taken from the file on disk, so the table accepts exactly these bytes. A
    // missing file makes fs::file_size throw before any digest is computed.
    table.push_back({model_file.name, fs::file_size(file), file_digest(file)});
  }
  return table;
}

// Polls every 2 ms and gives up after 60 seconds. More messages than asked for also count as
// success, so the tests compare the exact size themselves.
bool await_messages(RecordingChannel& channel, size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (channel.bodies().size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return channel.bodies().size() >= count;
}

class WorkerTranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's wiring comes first, so that it cannot overwrite the replacements assigned
    // below.
    wire_core_hooks();
    auto& core = core_hooks();
    core.refresh_overlay = [](const CaptionRows&) {};
    core.resource_dir = [dir = resource.path()] { return Result<fs::path>(dir); };
    core.models_dir = [dir = downloaded()] { return Result<fs::path>(dir); };
    // Neither the path nor the samples are looked at, so no speech model is needed.
    worker_hooks().recogniser_load = [](const fs::path&) {
      return Result<TranscribeAudio>(TranscribeAudio(
          [](std::span<const float>, std::string_view) { return Result<std::string>(SENTENCE); }));
    };
    install_fixture(resource.path() / "models", check_sentence_fixture("伦敦"));
  }

  // Only names the folder. Nothing exists there until a test moves a model in, which is what lets
  // a session run without the downloaded model.
  fs::path downloaded() const { return data.path() / "opus-mt-zh-en"; }

  // One session that hears one utterance on the computer lane.
  std::vector<json> run_session(uint64_t session, Languages pair, size_t messages) {
    auto output = std::make_shared<RecordingChannel>();
    EXPECT_TRUE(start_session(false, session, pair, output));
    EXPECT_TRUE(select_source(session, 0, 1, std::nullopt));
    // 320 * 8 = 2560 samples at 0.1 stand for the speech, and the 8000 zeros after them for the
    // silence that follows it.
    on_audio_chunk(1, 0, std::vector<float>(320 * 8, 0.1f));
    on_audio_chunk(1, 0, std::vector<float>(8000, 0.0f));
    // ASSERT macros cannot be used in a function that returns a value, so a timeout is only
    // recorded here. Callers must assert the size before they index the result.
    EXPECT_TRUE(await_messages(*output, messages));
    return output->messages();
  }

  CoreDoubles doubles;
  TempFolder resource;
  TempFolder data;
};

TEST_F(WorkerTranslationTest, EnglishSpeechIsTranslatedByTheShippedModel) {
  auto messages = run_session(1, {Language::English, Language::Chinese}, 2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["row"]["text"], SENTENCE);
  EXPECT_EQ(messages[0]["row"]["translation"], nullptr);
  // The translation arrives as a second message for the same row: the text is sent first with a
  // null translation, then repeated under the same id.
  EXPECT_EQ(messages[1]["row"]["id"], messages[0]["row"]["id"]);
  EXPECT_NE(messages[1]["row"]["translation"].get<std::string>().find("伦敦"), std::string::npos);
}

TEST_F(WorkerTranslationTest, ChineseSpeechWaitsForTheDownloadedModel) {
  // The downloaded model says London otherwise, so its translations are told apart.
  TempFolder prepared;
  // The model is built outside the folder the worker looks in, so its table can be computed while
  // the worker still finds nothing.
  ASSERT_TRUE(write_fixture_model(prepared.path(), check_sentence_fixture("Londres")));
  // Runs the real check, but against the digests of the fixture. The table is captured by value,
  // so the hook does not depend on this function's locals.
  worker_hooks().models_installed = [table = table_of(prepared.path())](const fs::path& folder) {
    return models_installed(folder, table);
  };

  auto refused = run_session(2, {Language::Chinese, Language::English}, 3);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0]["row"]["translation"], nullptr);
  // Compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(refused[1], json::parse(R"({"session":2,"token":0,"source":"system","status":")" +
                                    std::string(INFERENCE_FAILED_STATUS) + "\"}"));
  EXPECT_EQ(refused[2]["source"], "mic");

  // A rename keeps the bytes, so the table computed earlier still matches. The next session runs
  // in the same process and must ask the check again instead of remembering the refusal.
  fs::rename(prepared.path(), downloaded());
  auto translated = run_session(3, {Language::Chinese, Language::English}, 2);
  ASSERT_EQ(translated.size(), 2u);
  std::string translation = translated[1]["row"]["translation"];
  EXPECT_NE(translation.find("Londres"), std::string::npos) << translation;
  // The shipped fixture knows the same sentence, so only the word for London shows which of the
  // two models answered.
  EXPECT_EQ(translation.find("伦敦"), std::string::npos) << translation;
}

}  // namespace
