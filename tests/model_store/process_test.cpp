/*
 * Exercises program lookup and child process handling against the real system. The lookup tests
 * set PATH through ScopedEnv and compare the resulting folders or error text. The process tests
 * run short scripts through the shell() helper and judge them by exit code, by the files they
 * wrote or by whether the pid still exists. Those files are read after wait() has returned, since
 * the child writes them on its own time.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/paths.h"
#include "tests/model_store/support.h"

namespace {

TEST(ProgramSearchFolders, ExecutableFolderThenAbsolutePathEntries) {
  auto executable = executable_path();
  ASSERT_TRUE(executable);
  const fs::path here = executable->parent_path();
  // Empty entries are dropped: ":/a::/b:" splits into "", "/a", "", "/b", "" and leaves two
  // folders. Relative entries go too, so ".:bin:./x:/a" leaves only "/a".
  const std::pair<std::optional<std::string>, std::vector<fs::path>> cases[] = {
      {"/a:/b", {here, "/a", "/b"}},  {":/a::/b:", {here, "/a", "/b"}},
      {".:bin:./x:/a", {here, "/a"}}, {"", {here}},
      {std::nullopt, {here}},
  };
  for (const auto& [path, expected] : cases) {
    ScopedEnv search_path("PATH", path);
    EXPECT_EQ(program_search_folders(), expected) << path.value_or("(unset)");
  }
}

TEST(FindProgramIn, TakesTheFirstFolderHoldingTheName) {
  TempFolder root;
  const fs::path a = root.path() / "a", b = root.path() / "b", c = root.path() / "c";
  fs::create_directories(a);
  write_file(b / "tool", "");
  write_file(c / "tool", "");
  // "missing" does not exist and a is empty, so both are passed over; b then wins over c by order
  // alone.
  const std::vector<fs::path> folders{root.path() / "missing", a, b, c};
  auto found = find_program_in("tool", folders);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, b / "tool");
  auto missing = find_program_in("other", folders);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "program not found");
  EXPECT_EQ(find_program_in("tool", {}).error(), "program not found");
}

TEST(FindProgram, NeverLooksInTheCurrentFolder) {
  TempFolder root;
  write_file(root.path() / "pendrel-tool", "");
  // The current folder belongs to the whole process. The check below is an EXPECT, so a failure
  // still reaches the line that restores it.
  const fs::path previous = fs::current_path();
  fs::current_path(root.path());
  {
    ScopedEnv search_path("PATH", ":.:bin");
    EXPECT_EQ(find_program("pendrel-tool").error(), "program not found");
  }
  fs::current_path(previous);
}

Result<ChildProcess> shell(const std::string& script, const std::vector<std::string>& args = {}) {
  // With -c, sh takes the word after the script as $0; "sh" fills that place so that args start at
  // $1.
  std::vector<std::string> all{"-c", script, "sh"};
  all.insert(all.end(), args.begin(), args.end());
  return spawn_program("/bin/sh", all);
}

TEST(SpawnProgram, PassesArgumentsVerbatimAndReportsTheExitCode) {
  TempFolder folder;
  const fs::path out = folder.path() / "args";
  const std::vector<std::string> args{"a b", "$(touch pwned)", "*", "", "-o;x", out.string()};
  // The loop leaves the final argument, the output path, in $last. printf repeats its format for
  // each argument, so the brackets show every boundary and the empty argument appears as [].
  auto child = shell(R"(for last; do :; done; printf '[%s]' "$@" > "$last"; exit 3)", args);
  ASSERT_TRUE(child) << child.error();
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(read_file(out), "[a b][$(touch pwned)][*][][-o;x][" + out.string() + "]");
  EXPECT_FALSE(fs::exists(folder.path() / "pwned"));
}

TEST(SpawnProgram, InheritsTheEnvironment) {
  TempFolder folder;
  ScopedEnv marker("PENDREL_TEST_MARKER", "inherited");
  auto child =
      shell(R"(printf %s "$PENDREL_TEST_MARKER" > "$1")", {(folder.path() / "env").string()});
  ASSERT_TRUE(child);
  ASSERT_EQ(*child->wait(), 0);
  EXPECT_EQ(read_file(folder.path() / "env"), "inherited");
}

TEST(SpawnProgram, TheChildHoldsOnlyTheStandardStreams) {
  TempFolder folder;
  // Held as the program holds a model file, without close-on-exec.
  const int held = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  const fs::path listing = folder.path() / "descriptors";
  // The shell's descriptors as the exec left them, listed by a find that it starts (the exit
  // keeps it from exec'ing find in its own place) and that writes the list without a redirection.
  auto child =
      shell(R"(find /proc/$$/fd -mindepth 1 -fprintf "$1" '%f\n'; exit 0)", {listing.string()});
  ::close(held);
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(*child->wait(), 0);
  // -mindepth 1 leaves out the fd folder itself. Had the child inherited the held folder, its
  // number would be listed as well.
  EXPECT_EQ(read_file(listing), "0\n1\n2\n");
}

TEST(SpawnProgram, FailsForAMissingProgram) {
  auto child = spawn_program("/nonexistent/pendrel-tool", {});
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("/nonexistent/pendrel-tool"), std::string::npos) << child.error();
}

TEST(ChildProcess, PollsWithoutWaitingAndEndsOnKill) {
  // exec puts sleep in the shell's place under the same pid, so the kill reaches sleep itself.
  auto child = shell("exec sleep 30");
  ASSERT_TRUE(child);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  // The outer result tells whether the query worked; the inner optional stays empty while the
  // child runs.
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->kill());
  auto code = child->wait();
  ASSERT_TRUE(code);
  // Death by a signal is reported as 128 plus its number: SIGKILL is 9, so 137.
  EXPECT_EQ(*code, 128 + SIGKILL);
  auto ended = child->try_wait();
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ(**ended, 128 + SIGKILL);
  EXPECT_TRUE(child->kill());  // already reaped: nothing to end
}

TEST(ChildProcess, ReportsTheEndThroughTryWait) {
  auto child = shell("exit 7");
  ASSERT_TRUE(child);
  std::optional<int> code;
  while (!code) {
    auto state = child->try_wait();
    ASSERT_TRUE(state);
    code = *state;
  }
  EXPECT_EQ(*code, 7);
}

TEST(ChildProcess, ARunningChildIsKilledAndReapedWhenItsOwnerLetsGo) {
  pid_t pid = 0;
  {
    auto child = shell("exec sleep 30");
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Signal 0 only asks whether the pid exists. A killed but unreaped child would still exist, so
  // ESRCH shows that it was reaped too.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, EndsWithTheThreadThatStartedIt) {
  std::optional<ChildProcess> child;
  std::thread([&] {
    auto started = shell("exec sleep 30");
    ASSERT_TRUE(started);
    child.emplace(std::move(*started));
  }).join();
  // The ASSERT inside the lambda leaves only the lambda, so the start is checked again here. The
  // child now outlives its thread, and nothing in this test kills it.
  ASSERT_TRUE(child);
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + SIGKILL);
}

}  // namespace
