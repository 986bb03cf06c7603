// Feeds arbitrary command names and argument JSON to the dispatcher. Input: the name, a line
// break, then the arguments' JSON text. Every known command must be answered exactly once and
// every unknown one not at all; the sanitizers watch the rest.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/commands.h"
#include "core/hooks.h"
#include "core/session.h"

namespace {

// Accepts and drops every message, so no command fails for want of a page.
class DiscardingChannel : public MessageChannel {
 public:
  Status send(std::string) override { return {}; }
};

CommandShell make_shell() {
  CommandShell shell;
  shell.resolve_channel = [](const std::string& reference) -> Result<ChannelHandle> {
    // Two references resolve and all others fail, so inputs can reach both outcomes.
    if (reference == "channel:0" || reference == "channel:1") {
      return ChannelHandle(std::make_shared<DiscardingChannel>());
    }
    return Error{"invalid channel reference"};
  };
  // Runs the task inline, so a reply made from it is counted before dispatch_command returns and
  // the callback's reference to the local counter is still valid.
  shell.run_task = [](std::function<void()> task) { task(); };
  return shell;
}

void install_doubles() {
  auto& hooks = core_hooks();
  hooks.resource_dir = [] { return Result<std::filesystem::path>("/opt/pendrel"); };
  hooks.models_dir = [] { return Result<std::filesystem::path>("/data/models"); };
  // Returns at once, so the detached threads of started sessions do not pile up.
  hooks.caption_worker_thread = [](uint64_t, std::filesystem::path, std::filesystem::path) {};
  hooks.start_capture = [](uint64_t, size_t, const std::string& uid) -> Result<CaptureHandle> {
    // An empty uid fails, which lets an input reach select_source's error path after the token is
    // stored.
    if (uid.empty()) return Error{"no device"};
    return CaptureHandle(std::make_shared<StopSignal>());
  };
  hooks.refresh_overlay = [](const CaptionRows&) {};
  hooks.list_audio_devices = [] { return std::string(R"({"inputs":[],"output":null})"); };
  hooks.models_installed = [] { return Result<bool>(false); };
  hooks.download_models = [](ChannelHandle) { return Status(); };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const CommandShell shell = make_shell();
  // Runs once, on the first input. The session is process-wide too and is not reset here, so one
  // left running by an input is still there for the next.
  static const bool installed = (install_doubles(), true);
  (void)installed;

  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  // With exceptions switched off, malformed JSON comes back as a discarded value, and the input is
  // skipped without a dispatch.
  auto args = nlohmann::json::parse(input.substr(newline + 1), nullptr, false);
  if (args.is_discarded()) return 0;

  int replies = 0;
  bool known = dispatch_command(
      CommandCall{std::string(input.substr(0, newline)), std::move(args),
                  [&](Result<nlohmann::json>) { ++replies; }},
      shell);
  // A second reply, a missing one, or a reply to an unknown name aborts, which the fuzzer records
  // as a crash.
  if (replies != (known ? 1 : 0)) std::abort();
  return 0;
}
