// Test doubles for the operations the core reaches through its hooks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/commands.h"
#include "core/hooks.h"
#include "core/session.h"

// Keeps every body sent on it, in order.
class RecordingChannel : public MessageChannel {
 public:
  Status send(std::string body) override {
    std::lock_guard lock(mutex_);
    bodies_.push_back(std::move(body));
    return {};
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<nlohmann::json> messages() {
    std::vector<nlohmann::json> parsed;
    for (const auto& body : bodies()) parsed.push_back(nlohmann::json::parse(body));
    return parsed;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

// Stops any session, and installs hooks that succeed without doing real work: no worker
// thread body, captures that only hand out stop signals, and an overlay that records refreshes.
struct CoreDoubles {
  CoreDoubles();
  ~CoreDoubles();

  std::vector<CaptionRows> overlay_refreshes;          // written under the session lock
  std::vector<std::shared_ptr<StopSignal>> captures;  // one per started capture
};

// Worker threads started so far; the double's body only counts itself.
extern std::atomic<int> WORKERS_STARTED;

// A shell for the dispatcher: channels are named "channel:N" after their index in `channels`;
// tasks run at once on the calling thread.
struct TestShell {
  TestShell();
  std::vector<std::shared_ptr<RecordingChannel>> channels;
  CommandShell shell;
};

// Dispatches one call and returns the one reply it got; fails the test unless exactly one came.
Result<nlohmann::json> call_command(const TestShell& shell, const std::string& name,
                                    const nlohmann::json& args);

// Taking the lock in tests: a copy of the running record's scalar fields.
struct SessionView {
  bool running = false;
  uint64_t session_id = 0;
  std::array<uint64_t, 2> tokens{};
  uint64_t generation = 0;
  Languages pair;
  bool overlay_enabled = false;
  size_t jobs = 0;
  std::array<bool, 2> capturing{};
  CaptionRows rows;
};
SessionView view_session();
