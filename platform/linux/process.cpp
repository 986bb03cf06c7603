#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/paths.h"

extern char** environ;

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// Clears a posix_spawn attribute set when the start is done, whatever path it takes.
class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

std::vector<std::filesystem::path> program_search_folders() {
  std::vector<std::filesystem::path> folders;
  if (auto executable = executable_path()) folders.push_back(executable->parent_path());
  const char* search_path = std::getenv("PATH");
  if (search_path == nullptr) return folders;
  std::string_view rest(search_path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

Result<std::filesystem::path> find_program_in(std::string_view name,
                                              std::span<const std::filesystem::path> folders) {
  for (const auto& folder : folders) {
    auto candidate = folder / name;
    std::error_code error;
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  return Error{"program not found"};
}

Result<std::filesystem::path> find_program(std::string_view name) {
  auto folders = program_search_folders();
  return find_program_in(name, folders);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), exit_code_(other.exit_code_) {
  other.pid_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || exit_code_) return;
  (void)kill();
  (void)wait();
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  int status = 0;
  pid_t ended;
  do {
    ended = waitpid(pid_, &status, WNOHANG);
  } while (ended < 0 && errno == EINTR);
  if (ended < 0) return Error{"Could not read the state of a child process: " + system_text(errno)};
  if (ended == 0) return std::optional<int>();
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  int status = 0;
  pid_t ended;
  do {
    ended = waitpid(pid_, &status, 0);
  } while (ended < 0 && errno == EINTR);
  if (ended < 0) return Error{"Could not wait for a child process: " + system_text(errno)};
  exit_code_ = exit_code_of(status);
  return *exit_code_;
}

Status ChildProcess::kill() {
  // Once reaped, the id may already belong to another process.
  if (exit_code_) return {};
  if (::kill(pid_, SIGKILL) != 0) {
    return Error{"Could not end a child process: " + system_text(errno)};
  }
  return {};
}

Result<ChildProcess> spawn_program(const std::filesystem::path& program,
                                   const std::vector<std::string>& args) {
  std::string program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  std::vector<std::string> owned(args);
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Threads of this process may block or ignore signals; the child starts without that.
  SpawnAttributes attributes;
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int error =
      posix_spawn(&pid, program_text.c_str(), nullptr, attributes.get(), argv.data(), environ);
  if (error != 0) {
    return Error{"Could not start " + program_text + ": " + system_text(error)};
  }
  return ChildProcess(pid);
}
