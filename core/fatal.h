// Fatal failures: the equivalent of a panic. A thread that meets one unwinds to the top of its
// body; on the shell's threads the program then ends with exit code 101.
#pragma once

#include <stdexcept>
#include <string>

struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fatal(const std::string& message) { throw FatalError(message); }

// Writes the failure to standard error and ends the process with 101, without running
// destructors that other threads may still depend on.
[[noreturn]] void exit_fatally(const std::string& message);

constexpr int FATAL_EXIT_CODE = 101;
