/*
 * Starts a child process with both output streams sent to files, waits for it under a deadline,
 * then reads the files back and sorts the reported lines into a map. run_program drives the steps:
 * it merges the environment, turns the owned strings into the pointer arrays posix_spawn takes,
 * and waits. The files are read only once the child has been reaped, so its own output is complete
 * by then.
 */
#include "tests/support/program_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

// The parse runs with exceptions off, so text that is no JSON comes back as a string: `true` gives
// a boolean, `ready` gives "ready".
nlohmann::json ProgramRun::value(const std::string& key) const {
  auto found = values.find(key);
  if (found == values.end()) return "(not reported)";
  nlohmann::json parsed = nlohmann::json::parse(found->second, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json(found->second) : parsed;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_line(const std::filesystem::path& path) {
  std::string line = read_file(path);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

namespace {

// Matching is by prefix, so the "=" belongs in it: "HOME" alone would also drop HOMEPAGE=x.
std::vector<std::string> child_environment(const ProgramEnvironment& environment) {
  std::vector<std::string> entries = environment.added;
  for (char** entry = environ; *entry; ++entry) {
    bool replaced = false;
    for (const auto& prefix : environment.replaced_prefixes) {
      replaced = replaced || std::string_view(*entry).starts_with(prefix);
    }
    if (!replaced) entries.emplace_back(*entry);
  }
  return entries;
}

// The result points into `texts`, which must outlive it unchanged; the closing null marks the end
// for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

int wait_with_deadline(pid_t child, std::chrono::seconds deadline) {
  int status = 0;
  auto end = std::chrono::steady_clock::now() + deadline;
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the child's exit
  }
  if (done == 0) {
    ADD_FAILURE() << "the program did not end in time";
    kill(child, SIGKILL);
    // The blocking waitpid reaps the killed child, which would otherwise stay a zombie.
    waitpid(child, &status, 0);
  }
  // Death by a signal is mapped as shells do it: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& args, const ProgramEnvironment& environment,
                       const std::string& output_base, std::chrono::seconds deadline) {
  const std::string out_path = output_base + ".out";
  const std::string err_path = output_base + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> entries = child_environment(environment);
  std::vector<std::string> arguments = args;
  std::vector<char*> envp = pointers(entries);
  std::vector<char*> argv = pointers(arguments);

  ProgramRun result;
  pid_t child = 0;
  int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << args[0];
  if (spawned != 0) return result;

  result.code = wait_with_deadline(child, deadline);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // The first "=" splits: `a=b=c` gives `a` and `b=c`; a repeated key keeps its last value.
    auto equals = line.find('=');
    if (equals != std::string::npos) result.values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return result;
}
