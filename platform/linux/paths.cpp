/*
 * Finds the program's own folder through /proc and the per-user data folder through the
 * environment; nothing is cached or created.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace {

constexpr const char* APP_IDENTIFIER = "com.brimsto.desktop";

// An environment variable that names an absolute folder; empty and relative values count as
// unset, as the XDG base directory rules ask.
const char* absolute_folder_variable(const char* name) {
  // The pointer belongs to the environment, so callers copy the text into a path at once.
  const char* value = std::getenv(name);
  // An empty value fails here too, its first character being the terminator.
  if (value == nullptr || value[0] != '/') return nullptr;
  return value;
}

}  // namespace

Result<std::filesystem::path> executable_path() {
  std::error_code error;
  // The error_code overload reports a failed read as a Result instead of throwing.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Error{"Could not find the running executable: " + error.message()};
  return path;
}

Result<std::filesystem::path> resource_dir() {
  auto executable = executable_path();
  if (!executable) return executable;
  return executable->parent_path();
}

Result<std::filesystem::path> local_data_dir() {
  if (const char* data_home = absolute_folder_variable("XDG_DATA_HOME")) {
    return std::filesystem::path(data_home) / APP_IDENTIFIER;
  }
  // Reached only when XDG_DATA_HOME is unusable; HOME=/home/user gives /home/user/.local/share
  // plus the identifier.
  if (const char* home = absolute_folder_variable("HOME")) {
    return std::filesystem::path(home) / ".local/share" / APP_IDENTIFIER;
  }
  return Error{
      "Could not find the local data folder: neither XDG_DATA_HOME nor HOME names an "
      "absolute folder"};
}
