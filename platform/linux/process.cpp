#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/linux/descriptor.h"
#include "platform/paths.h"

extern char** environ;

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// Closes the descriptors from `first` to `last`: at once where the kernel has close_range, else
// one by one below `limit`.
void close_descriptors(unsigned first, unsigned last, unsigned limit) {
  if (first > last || ::close_range(first, last, 0) == 0 || errno != ENOSYS) return;
  for (unsigned fd = first; fd <= last && fd < limit; ++fd) ::close(static_cast<int>(fd));
}

// The child between fork and exec: only async-signal-safe calls, since other threads of the
// parent may have held locks at the fork. An exec failure goes back through `report`.
[[noreturn]] void exec_child(pid_t parent, int report, unsigned descriptor_limit,
                             const char* program, char* const* argv) {
  // Dies with the thread that started it, so it never outlives the program. A parent that
  // ended before the request took effect would never send the signal: check for it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  // Threads of this process may block or ignore signals; the child starts without that. Its
  // signals stay blocked until no handler of the parent is left to run in it.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  }
  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  // Files the program holds without close-on-exec would reach the child: it keeps only the
  // standard streams, and the report pipe until the exec closes it.
  const auto kept = static_cast<unsigned>(report);
  if (kept > 3) close_descriptors(3, kept - 1, descriptor_limit);
  close_descriptors(std::max(3u, kept + 1), ~0U, descriptor_limit);
  ::execve(program, argv, environ);
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// The child's exec error, or 0 once the exec succeeded and closed the report pipe.
int exec_error(int report) {
  int error = 0;
  ssize_t count;
  do {
    count = ::read(report, &error, sizeof error);
  } while (count < 0 && errno == EINTR);
  return count == static_cast<ssize_t>(sizeof error) ? error : 0;
}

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

Result<std::optional<int>> ChildProcess::try_wait() { return reap(WNOHANG); }

Result<int> ChildProcess::wait() {
  auto state = reap(0);
  if (!state) return Error{state.error()};
  return **state;
}

Result<std::optional<int>> ChildProcess::reap(int options) {
  if (exit_code_) return exit_code_;
  int status = 0;
  pid_t ended;
  do {
    ended = waitpid(pid_, &status, options);
  } while (ended < 0 && errno == EINTR);
  if (ended < 0) return Error{"Could not wait for a child process: " + system_text(errno)};
  if (ended == 0) return std::optional<int>();
  exit_code_ = exit_code_of(status);
  return exit_code_;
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

  // Everything the child needs is made before the fork: it must not allocate.
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    return Error{"Could not start " + program_text + ": " + system_text(errno)};
  }
  Descriptor report_read(pipe_ends[0]);
  Descriptor report_write(pipe_ends[1]);
  const pid_t parent = ::getpid();
  const auto descriptor_limit = static_cast<unsigned>(std::max(::sysconf(_SC_OPEN_MAX), 0L));
  sigset_t all_signals;
  sigset_t previous_mask;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask);
  const pid_t pid = ::fork();
  if (pid == 0) {
    exec_child(parent, report_write.get(), descriptor_limit, program_text.c_str(), argv.data());
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  if (pid < 0) return Error{"Could not start " + program_text + ": " + system_text(fork_error)};
  report_write.reset();
  if (int error = exec_error(report_read.get()); error != 0) {
    ChildProcess failed(pid);
    (void)failed.wait();
    return Error{"Could not start " + program_text + ": " + system_text(error)};
  }
  return ChildProcess(pid);
}
