// Test helpers for the model store: per-test folders, small generated model files with their
// digests, environment overrides, a progress channel that can be awaited, and a local HTTPS
// server with injectable faults.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "model_store/installed_check.h"
#include "platform/process.h"
#include "tests/support/core_doubles.h"

namespace fs = std::filesystem;

// A fresh folder, removed with its content at the end of the test.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);
std::string sha256_of(const std::string& content);

// Three small model files under the real names, with their contents and the table that
// describes them (sizes above 64 KiB, so hashing takes several reads).
struct FixtureModel {
  FixtureModel();
  std::vector<std::string> contents;
  std::vector<ModelFile> files;
  uint64_t total = 0;
  // Writes the files flat into `folder`, as a model folder holds them.
  void install(const fs::path& folder) const;
};

// Records every progress value; values can be awaited, and `on_value` runs on the sender's
// thread for each one.
class ProgressChannel : public MessageChannel {
 public:
  Status send(std::string body) override;
  std::vector<std::string> bodies();
  std::vector<uint64_t> values();
  // Waits until a value satisfies `condition`; false after `timeout`.
  bool wait_for(const std::function<bool(uint64_t)>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::function<void(uint64_t)> on_value;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> bodies_;
};

// A shell whose blocking pool is a thread per task, as the program's pool runs tasks off the
// calling thread.
struct ThreadedShell {
  ThreadedShell();
  ~ThreadedShell() { join(); }
  void join();
  TestShell shell;
  std::vector<std::thread> threads;
};

// One fault of the server, keyed by request path.
struct ServerFault {
  std::string path;
  std::string json;  // e.g. {"kind":"truncate"}
};

// The HTTPS server on 127.0.0.1 with a throw-away certificate, serving `root`. Sets
// CURL_CA_BUNDLE to its certificate while it lives. Two sources live below it:
// first_base() and hub_base() use the real paths of the two model sources.
class HttpsServer {
 public:
  HttpsServer(const fs::path& folder, const std::vector<ServerFault>& faults = {});
  const fs::path& root() const { return root_; }
  // "https://127.0.0.1:<port>": a file below root() is served at origin() + "/" + its path.
  std::string origin() const;
  std::string first_base() const;
  std::string hub_base() const;
  // Request paths received so far, in order.
  std::vector<std::string> requests() const;
  // The file of `name` below each source's folder on disk.
  fs::path first_file(const std::string& name) const;
  fs::path hub_file(const std::string& name) const;
  // Puts the fixture files below both sources.
  void serve(const FixtureModel& model) const;

 private:
  fs::path folder_;
  fs::path root_;
  fs::path log_;
  int port_ = 0;
  std::optional<ChildProcess> process_;
  std::optional<ScopedEnv> ca_bundle_;
  std::optional<ScopedEnv> no_proxy_;
};

constexpr const char* FIRST_PATH = "/models/Tavrenn/opus-mt-zh-en/resolve/master";
constexpr const char* HUB_PATH =
    "/Tavrenn/opus-mt-zh-en/resolve/0123456789abcdef0123456789abcdef01234567";
