// The self-test as a user sees it: a copy of the program run with "--check-models",
// placed beside a "models" folder built for each case; its exit code and its two streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/translation/fixture_folder.h"
#include "translation/translator.h"

extern char** environ;

namespace {

// An exit code of -1 stands for a program that did not start or died by a signal, so a crash
// cannot pass for the 0 or 1 the tests expect.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Copies the program into the folder and runs its self-test there, streams sent to files.
Outcome run_self_test(const std::filesystem::path& folder) {
  // copy_file throws when the target exists, so a folder serves for one run.
  const std::filesystem::path program = folder / "pendrel";
  std::filesystem::copy_file(PENDREL_PROGRAM, program);
  const std::string out = (folder / "stdout.txt").string();
  const std::string err = (folder / "stderr.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--check-models"), nullptr};
  pid_t pid = 0;
  Outcome outcome;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // A file that was never created reads as empty text, so this also works after a failed spawn.
  outcome.out = read_all(out);
  outcome.err = read_all(err);
  return outcome;
}

void add_recogniser(const std::filesystem::path& models) {
  // Creates the folder as well, so a test may call this before the translation model is written.
  std::filesystem::create_directories(models);
  std::filesystem::copy_file(PENDREL_WHISPER_FIXTURE, models / "ggml-small.bin");
}

TEST(CheckModels, NoModelsFolderReportsTheRecognisersError) {
  TempFolder folder;
  const Outcome outcome = run_self_test(folder.path());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(outcome.err.empty());
  EXPECT_EQ(outcome.err.back(), '\n');
  // The first line break has to be the last character, which leaves room for one line only.
  EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line";
}

TEST(CheckModels, RecogniserFailureComesBeforeAMissingRuntime) {
  TempFolder bare, translation_only;
  // The bare folder's error is the yardstick: with a translation model but neither recogniser nor
  // runtime, the text must be the same, so the recogniser's failure is the one reported.
  const std::string expected = run_self_test(bare.path()).err;
  ASSERT_TRUE(
      write_fixture_model(translation_only.path() / "models", check_sentence_fixture("伦敦")));
  const Outcome outcome = run_self_test(translation_only.path());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, expected);
}

TEST(CheckModels, MissingRuntimeLibrary) {
  TempFolder folder;
  add_recogniser(folder.path() / "models");
  // write_fixture_model, unlike install_fixture, adds no link to the runtime library, and that is
  // what is left to fail here.
  ASSERT_TRUE(write_fixture_model(folder.path() / "models", check_sentence_fixture("伦敦")));
  const Outcome outcome = run_self_test(folder.path());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "ONNX Runtime is missing\n");
}

// The model's own tokenizer description with a decoder type nested far deeper than any real
// description: one short line, no crash.
TEST(CheckModels, DeeplyNestedTokenizerDescription) {
  TempFolder folder;
  add_recogniser(folder.path() / "models");
  install_fixture(folder.path() / "models", check_sentence_fixture("伦敦"));
  const std::filesystem::path path = folder.path() / "models" / "tokenizer.json";
  nlohmann::json description = nlohmann::json::parse(read_all(path));
  // The marker is swapped for the deep text after printing, since a JSON value nested this far
  // could overflow the stack when dumped.
  description["decoder"] = "DEEP";
  std::string deep = "{\"type\": ";
  for (int i = 0; i < 100000; ++i) deep += "{\"a\": ";
  deep += "1" + std::string(100000, '}') + "}";
  std::string text = description.dump();
  // 6 is the length of the marker with its quotes. The text put in is one object around 100000
  // more.
  text.replace(text.find("\"DEEP\""), 6, deep);
  std::ofstream(path, std::ios::trunc) << text;
  const Outcome outcome = run_self_test(folder.path());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "tokenizer.json nests deeper than 64 levels\n");
}

TEST(CheckModels, TranslationWithoutLondonInChinese) {
  TempFolder folder;
  add_recogniser(folder.path() / "models");
  // The three bytes are ▁ (U+2581), the word-start mark, which decodes to a space; hence the space
  // before London in the expected line. The last escape ends at L, which is no hex digit.
  install_fixture(folder.path() / "models", check_sentence_fixture("\xe2\x96\x81London"));
  const Outcome outcome = run_self_test(folder.path());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Unexpected translation: 这列车开往 London出发明天早上。\n");
}

TEST(CheckModels, ReadyWithTheWholeTranslation) {
  TempFolder folder;
  add_recogniser(folder.path() / "models");
  install_fixture(folder.path() / "models", check_sentence_fixture("伦敦"));
  const Outcome outcome = run_self_test(folder.path());
  // On a wrong exit code the child's own error text is shown with the failure.
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Offline models ready: 这列车开往伦敦出发明天早上。\n");
}

}  // namespace
