// The real program end to end: speech played into the test's output device becomes a caption
// row with its translation in the main page's feed and the current line in the caption window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_line(const std::filesystem::path& path) {
  std::string line = read_file(path);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

struct ProbeRun {
  int code = -1;
  std::string out;
  std::string err;
  std::map<std::string, std::string> values;

  json value(const std::string& key) const {
    auto found = values.find(key);
    if (found == values.end()) return "(not reported)";
    json parsed = json::parse(found->second, nullptr, false);
    return parsed.is_discarded() ? json(found->second) : parsed;
  }
};

// The variables that lead the program to a display, a sound server or a home folder are
// replaced by the test's own.
bool replaced(std::string_view entry) {
  for (std::string_view name : {"DISPLAY=", "HOME=", "XDG_", "PULSE_"}) {
    if (entry.starts_with(name)) return true;
  }
  return false;
}

// Runs the probe and waits for it with a deadline; a probe that hangs is killed.
ProbeRun run_probe(const std::filesystem::path& folder, const std::vector<std::string>& extra_env,
                   std::vector<std::string> args, std::chrono::seconds deadline) {
  std::string out_path = folder / "probe.out";
  std::string err_path = folder / "probe.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> environment = extra_env;
  for (char** entry = environ; *entry; ++entry) {
    if (!replaced(*entry)) environment.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  ProbeRun result;
  pid_t child = 0;
  int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << args[0];
  if (spawned != 0) return result;

  int status = 0;
  auto end = std::chrono::steady_clock::now() + deadline;
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the child's exit
  }
  if (done == 0) {
    ADD_FAILURE() << "the probe did not end in time";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    auto equals = line.find('=');
    if (equals != std::string::npos)
      result.values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return result;
}

TEST(EndToEnd, SpeechOnTheOutputDeviceBecomesATranslatedCaptionInTheFeedAndTheCaptionWindow) {
  const std::filesystem::path services = SERVICES;
  const std::string display = read_line(services / "display");
  ASSERT_FALSE(display.empty()) << "no display";
  const std::filesystem::path pulse = services / "pulse";
  ASSERT_TRUE(std::filesystem::exists(pulse / "speech.wav"));

  std::string pattern = testing::TempDir() + "/pendrel-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  const std::filesystem::path runtime = folder / "run";
  std::filesystem::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  std::filesystem::create_directories(folder / "home/.config");
  std::filesystem::create_directories(folder / "data");

  ProbeRun run = run_probe(
      folder,
      {"DISPLAY=" + display, "HOME=" + (folder / "home").string(),
       "XDG_DATA_HOME=" + (folder / "data").string(),
       "XDG_CONFIG_HOME=" + (folder / "home/.config").string(),
       "XDG_CACHE_HOME=" + (folder / "home/.cache").string(), "XDG_RUNTIME_DIR=" + runtime.string(),
       "PULSE_SERVER=unix:" + (pulse / "run/pulse/native").string()},
      {PROBE, (pulse / "speech.wav").string(), SCREENSHOT}, std::chrono::seconds(200));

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

}  // namespace
