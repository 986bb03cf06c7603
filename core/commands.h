// The command interface: the nine named commands that the pages call, how their arguments are
// read from JSON, and the language types' JSON forms.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "core/result.h"
#include "core/types.h"

using CommandReply = std::function<void(Result<nlohmann::json>)>;

// One call from a page, as the shell delivers it. The reply answers the call exactly once.
struct CommandCall {
  std::string name;
  nlohmann::json args;
  CommandReply reply;
};

// What the dispatcher needs of the shell that delivers the calls.
struct CommandShell {
  // Turns the page's channel reference into a channel; the error is the shell's own text.
  std::function<Result<ChannelHandle>(const std::string& reference)> resolve_channel;
  // Runs a task on the blocking pool.
  std::function<void(std::function<void()> task)> run_task;
};

// Runs the named command. False for an unknown name: the call is left unanswered, and the
// shell answers it with "Command {} not found".
bool dispatch_command(CommandCall call, const CommandShell& shell);

// The JSON reader's reasons for refusing a value, e.g. "unknown variant `EN`, expected `en` or
// `zh`"; they name the expected form.
Result<Language> decode_language(const nlohmann::json& value);
Result<Languages> decode_languages(const nlohmann::json& value);
