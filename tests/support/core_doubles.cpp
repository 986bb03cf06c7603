/*
 * Puts simple doubles behind the core's hooks and lets tests look at its state. CoreDoubles clears
 * session and hooks both before and after a test, so nothing carries over. TestShell turns channel
 * references into recorders, and call_command sends a call through the real dispatcher to such a
 * shell. view_session copies the running record under the session lock.
 */
#include "tests/support/core_doubles.h"

#include <gtest/gtest.h>

std::atomic<int> WORKERS_STARTED{0};

CoreDoubles::CoreDoubles() {
  stop_session();
  CANCEL_REQUESTED.store(false);
  auto& hooks = core_hooks();
  // Replacing the whole struct also clears hooks that are not set below.
  hooks = CoreHooks{};
  hooks.resource_dir = [] { return Result<std::filesystem::path>("/opt/pendrel"); };
  hooks.models_dir = [] { return Result<std::filesystem::path>("/data/models/opus-mt-zh-en"); };
  hooks.caption_worker_thread = [](uint64_t, std::filesystem::path, std::filesystem::path) {
    WORKERS_STARTED.fetch_add(1);
  };
  hooks.start_capture = [this](uint64_t, size_t, const std::string&) -> Result<CaptureHandle> {
    auto signal = std::make_shared<StopSignal>();
    captures.push_back(signal);
    return CaptureHandle(signal);
  };
  hooks.refresh_overlay = [this](const CaptionRows& rows) { overlay_refreshes.push_back(rows); };
}

CoreDoubles::~CoreDoubles() {
  // Stopping comes first, as the hooks cleared next hold this object's address.
  stop_session();
  core_hooks() = CoreHooks{};
}

TestShell::TestShell() {
  shell.resolve_channel = [this](const std::string& reference) -> Result<ChannelHandle> {
    const std::string prefix = "channel:";
    if (reference.rfind(prefix, 0) == 0) {
      size_t index = std::stoul(reference.substr(prefix.size()));
      // With four channels, "channel:3" is the last that resolves; "channel:4" falls through to
      // the error.
      if (index < channels.size()) return ChannelHandle(channels[index]);
    }
    return Error{"invalid channel reference `" + reference + "`"};
  };
  shell.run_task = [](std::function<void()> task) { task(); };
  for (int i = 0; i < 4; ++i) channels.push_back(std::make_shared<RecordingChannel>());
}

Result<nlohmann::json> call_command(const TestShell& shell, const std::string& name,
                                    const nlohmann::json& args) {
  std::vector<Result<nlohmann::json>> replies;
  bool known = dispatch_command(
      CommandCall{name, args, [&](Result<nlohmann::json> reply) { replies.push_back(reply); }},
      shell.shell);
  if (!known) {
    // An unknown command must leave the reply to its caller.
    EXPECT_TRUE(replies.empty());
    return Error{"Command " + name + " not found"};
  }
  EXPECT_EQ(replies.size(), 1u) << name << " " << args.dump();
  if (replies.empty()) return Error{"no reply"};
  return replies.front();
}

SessionView view_session() {
  SessionLock lock;
  SessionView view;
  auto& record = lock.session();
  // Without a session the default view is returned, with running false.
  if (!record) return view;
  view.running = true;
  view.session_id = record->session_id;
  view.tokens = record->tokens;
  view.generation = record->generation;
  view.pair = record->pair;
  view.overlay_enabled = record->overlay_enabled;
  view.jobs = record->jobs.size();
  view.capturing = {record->captures[0].has_value(), record->captures[1].has_value()};
  view.rows = record->rows;
  return view;
}
