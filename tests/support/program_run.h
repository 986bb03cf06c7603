// Running the real program, or a probe built on it, as a child process: its exit code, its two
// streams and the "key=value" lines it reported on standard output.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
  std::map<std::string, std::string> values;

  // A reported value parsed as JSON where it is JSON, else as a string.
  nlohmann::json value(const std::string& key) const;
};

std::string read_file(const std::filesystem::path& path);
// The file's text without its trailing line breaks.
std::string read_line(const std::filesystem::path& path);

struct ProgramEnvironment {
  std::vector<std::string> replaced_prefixes;  // the test's own variables left out, e.g. "HOME="
  std::vector<std::string> added;              // "NAME=value" entries put in their place
};

// Runs args[0] with its streams sent to `output_base` + ".out" and ".err". A child still
// running at the deadline is killed, and the test fails.
ProgramRun run_program(const std::vector<std::string>& args, const ProgramEnvironment& environment,
                       const std::string& output_base, std::chrono::seconds deadline);
