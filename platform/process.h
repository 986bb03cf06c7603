// Outside programs: finding one on the search path, starting it with inherited standard streams,
// environment and current folder (and no other descriptor), and watching it without blocking.
// Arguments go to the program as they are; no shell sees them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// The folders searched for a program, in order: the running executable's folder, then each
// absolute folder of PATH. Empty and relative PATH entries are skipped, so the current folder
// is never searched.
std::vector<std::filesystem::path> program_search_folders();

// The first folder that holds an entry called `name`, joined with it; "program not found" when
// none does.
Result<std::filesystem::path> find_program_in(std::string_view name,
                                              std::span<const std::filesystem::path> folders);

// find_program_in over program_search_folders().
Result<std::filesystem::path> find_program(std::string_view name);

// A started child process. The owner decides when it ends; a child still running when its
// owner lets go is killed and reaped, so none outlives it or stays a zombie.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The exit code once the child has ended, none while it runs; never waits. A child ended by
  // a signal reports 128 plus the signal number.
  Result<std::optional<int>> try_wait();
  // Waits for the child to end and gives its exit code.
  Result<int> wait();
  // Ends the child at once (SIGKILL); it still has to be waited for.
  Status kill();

 private:
  // waitpid with `options`; none while the child runs, which only WNOHANG reports.
  Result<std::optional<int>> reap(int options);

  pid_t pid_;
  std::optional<int> exit_code_;
};

// Starts `program` with `args` after the program name, with a clean signal state. The child is
// killed (SIGKILL) when the thread that started it ends, so it never outlives the program, even
// one that is killed itself.
Result<ChildProcess> spawn_program(const std::filesystem::path& program,
                                   const std::vector<std::string>& args);
