// The real program end to end: speech played into the test's output device becomes a caption
// row with its translation in the main page's feed and the current line in the caption window.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "recognition/recogniser.h"
#include "tests/support/program_run.h"

namespace {

using nlohmann::json;

constexpr const char* FAILED = "Local inference failed. Check the installed models or reinstall.";

// A home, data and runtime folder of the test's own, with the test's display and sound server.
struct TestFolders {
  std::filesystem::path root;
  ProgramEnvironment environment;
};

TestFolders make_folders(const std::filesystem::path& services) {
  std::string pattern = testing::TempDir() + "/pendrel-e2e-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
  const std::filesystem::path folder = pattern;
  const std::filesystem::path runtime = folder / "run";
  std::filesystem::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  std::filesystem::create_directories(folder / "home/.config");
  std::filesystem::create_directories(folder / "data");
  const std::filesystem::path pulse = services / "pulse";
  // What leads the program to a display, a sound server or a home folder is the test's own.
  return {folder,
          {{"DISPLAY=", "HOME=", "XDG_", "PULSE_"},
           {"DISPLAY=" + read_line(services / "display"), "HOME=" + (folder / "home").string(),
            "XDG_DATA_HOME=" + (folder / "data").string(),
            "XDG_CONFIG_HOME=" + (folder / "home/.config").string(),
            "XDG_CACHE_HOME=" + (folder / "home/.cache").string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "PULSE_SERVER=unix:" + (pulse / "run/pulse/native").string()}}};
}

TEST(EndToEnd, SpeechOnTheOutputDeviceBecomesATranslatedCaptionInTheFeedAndTheCaptionWindow) {
  const std::filesystem::path services = SERVICES;
  ASSERT_FALSE(read_line(services / "display").empty()) << "no display";
  const std::filesystem::path pulse = services / "pulse";
  ASSERT_TRUE(std::filesystem::exists(pulse / "speech.wav"));
  TestFolders folders = make_folders(services);
  const std::filesystem::path& folder = folders.root;

  ProgramRun run =
      run_program({PROBE, (pulse / "speech.wav").string(), SCREENSHOT}, folders.environment,
                  (folder / "probe").string(), std::chrono::seconds(200));

  std::printf("%s", run.out.c_str());  // what the probe saw, for the test's log
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.value("main_ready"), 1);
  EXPECT_EQ(run.value("cc_ready"), 1);
  EXPECT_EQ(run.value("cc_visible_before"), 0);
  EXPECT_EQ(run.value("cc_pressed"), "true");
  EXPECT_EQ(run.value("start"), "pressed");
  EXPECT_EQ(run.value("state"), "Listening");

  // The fixture recogniser's line, translated word by word by the fixture model.
  EXPECT_EQ(run.value("row"), json::parse(R"({"text":"Hello 你好","translation":"你好世界",)"
                                          R"("label":"Computer audio"})"))
      << run.err;
  EXPECT_EQ(run.value("statuses"), json::array());
  // The recognition thread and the compute threads it started, not the rest of the program.
  if (run.value("kernel_keeps_slices") == 1) {
    EXPECT_GE(run.value("threads_with_compute_slice").get<int>(), RECOGNITION_THREADS);
    EXPECT_EQ(run.value("main_thread_has_compute_slice"), 0);
  }
  EXPECT_EQ(run.value("cc_visible"), 1);
  EXPECT_EQ(run.value("cc_sections"), json::array({"Computer · Hello 你好\n你好世界", ""}));
  EXPECT_EQ(run.value("cc_box_shown"), true);

  EXPECT_EQ(run.value("stop"), "pressed");
  EXPECT_EQ(run.value("state_after_stop"), "Ready");
  EXPECT_EQ(run.value("cc_visible_after_stop"), 0);
  EXPECT_GE(run.value("rows_after_stop").get<int>(), 1);
  EXPECT_EQ(run.err.find("Local inference"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Capture "), std::string::npos) << run.err;

  std::error_code ignored;
  if (!HasFailure()) std::filesystem::remove_all(folder, ignored);
}

// The program as the build leaves it, before the user has a speech model: every Start ends in
// the worker's failure, which both lanes show, and the page goes back to idle.
TEST(EndToEnd, WithoutASpeechModelEveryStartShowsTheFailureAndReturnsToIdle) {
  const std::filesystem::path program = START_FAILURE_PROBE;
  if (std::filesystem::exists(program.parent_path() / "models/ggml-small.bin")) {
    GTEST_SKIP() << "the build's models folder holds a speech model";
  }
  const std::filesystem::path services = SERVICES;
  ASSERT_FALSE(read_line(services / "display").empty()) << "no display";
  TestFolders folders = make_folders(services);
  constexpr int TRIES = 20;
  ProgramRun run = run_program({program.string(), std::to_string(TRIES)}, folders.environment,
                               (folders.root / "probe").string(), std::chrono::seconds(200));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.value("main_ready"), 1);

  const json idle_with_failure = {
      {"state", "Ready"}, {"button", "Start"}, {"enabled", true}, {"statuses", {FAILED, FAILED}}};
  std::istringstream lines(run.out);
  int tries = 0;
  int settled = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("try=")) continue;
    ++tries;
    json state = json::parse(line.substr(4), nullptr, false);
    if (state == idle_with_failure) {
      ++settled;
    } else {
      ADD_FAILURE() << "try " << tries << ": " << line;
    }
  }
  EXPECT_EQ(tries, TRIES);
  EXPECT_EQ(settled, TRIES);
  EXPECT_NE(run.err.find("Local inference: Failed to create a new whisper context."),
            std::string::npos)
      << run.err;

  std::error_code ignored;
  if (!HasFailure()) std::filesystem::remove_all(folders.root, ignored);
}

}  // namespace
