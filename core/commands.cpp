/*
 * Turns a named call with JSON arguments into a typed call on the session or on one of the core
 * hooks, and the outcome into a JSON value or an error text. dispatch_command finds the name in a
 * table and runs the entry's function, either on the calling thread or as a shell task. That
 * function pulls its arguments one by one through an ArgumentReader and gives up at the first bad
 * one, before it acts. Commands with nothing to report answer with JSON null.
 */
#include "core/commands.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "core/fatal.h"
#include "core/hooks.h"
#include "core/session.h"

using nlohmann::json;

namespace {

// How the JSON reader names an unexpected value, e.g. "string \"x\"" or "integer `-1`".
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string " + value.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For the number 3 where a boolean is wanted, the text is "invalid type: integer `3`, expected a
// boolean".
Error invalid_type(const json& value, std::string_view expected) {
  return Error{"invalid type: " + describe(value) + ", expected " + std::string(expected)};
}

// A negative integer has the right type but a wrong value, so -1 gives "invalid value: integer
// `-1`, expected u64". Anything that isn't an integer is an invalid type, and that includes 1.0,
// which JSON parsing stores as floating point.
Result<uint64_t> decode_unsigned(const json& value, std::string_view expected) {
  // Values built in code may hold a non-negative number as signed.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0)) {
    return value.get<uint64_t>();
  }
  if (value.is_number_integer()) {
    return Error{"invalid value: " + describe(value) + ", expected " + std::string(expected)};
  }
  return invalid_type(value, expected);
}

// Null is a success that holds an empty optional, meaning no target language; the outer Result is
// for failures alone.
Result<std::optional<Language>> decode_target(const json& value) {
  if (value.is_null()) return std::optional<Language>();
  auto language = decode_language(value);
  if (!language) return Error{language.error()};
  return std::optional<Language>(*language);
}

}  // namespace

// A language is either a bare name or an object with that name as its single key and null as the
// value: "en" and {"en": null} both give English.
Result<Language> decode_language(const json& value) {
  auto by_name = [](const std::string& name) -> Result<Language> {
    if (name == "en") return Language::English;
    if (name == "zh") return Language::Chinese;
    return Error{"unknown variant `" + name + "`, expected `en` or `zh`"};
  };
  if (value.is_string()) return by_name(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1) return Error{"invalid value: map, expected map with a single key"};
    auto entry = value.items().begin();
    auto language = by_name(entry.key());
    // The key is judged before the value, so {"fr": 1} reports the unknown variant, while {"en":
    // 1} reports "invalid type: integer `1`, expected unit variant".
    if (!language) return language;
    if (!entry.value().is_null()) return invalid_type(entry.value(), "unit variant");
    return language;
  }
  return invalid_type(value, "enum Language");
}

// The pair comes as an object with "from" and "to", or as an array in that order. In an object
// "to" may be left out and other keys are ignored. An array must have exactly two elements, though
// the second may be null.
Result<Languages> decode_languages(const json& value) {
  constexpr std::string_view expected = "struct Languages";
  if (value.is_object()) {
    auto from = value.find("from");
    if (from == value.end()) return Error{"missing field `from`"};
    auto spoken = decode_language(*from);
    if (!spoken) return Error{spoken.error()};
    auto to = value.find("to");
    if (to == value.end()) return Languages{*spoken, std::nullopt};
    auto target = decode_target(*to);
    if (!target) return Error{target.error()};
    return Languages{*spoken, *target};
  }
  if (value.is_array()) {
    auto too_short = [&] {
      return Error{"invalid length " + std::to_string(value.size()) + ", expected " +
                   std::string(expected) + " with 2 elements"};
    };
    // Length checks and decoding alternate, so the failure reported is the first one met from left
    // to right. ["fr"] reports the unknown variant, ["en"] reports invalid length 1, and a third
    // element is noticed only once the first two have been decoded.
    if (value.empty()) return too_short();
    auto spoken = decode_language(value[0]);
    if (!spoken) return Error{spoken.error()};
    if (value.size() < 2) return too_short();
    auto target = decode_target(value[1]);
    if (!target) return Error{target.error()};
    if (value.size() > 2) {
      return Error{"invalid length " + std::to_string(value.size()) +
                   ", expected fewer elements in array"};
    }
    return Languages{*spoken, *target};
  }
  return invalid_type(value, expected);
}

namespace {

// Reads a command's arguments by key, in the order the wrapper asks for them. A failure carries
// the whole reply text.
class ArgumentReader {
 public:
  // The reader keeps a reference to the arguments and a view of the name, so the call they come
  // from must outlive it.
  ArgumentReader(const json& args, std::string_view command) : args_(args), command_(command) {}

  Result<bool> boolean(std::string_view key) {
    const json* value = find(key);
    if (!value) return missing(key);
    if (!value->is_boolean()) return wrap(key, invalid_type(*value, "a boolean").text);
    return value->get<bool>();
  }

  // The expected type's name goes only into the error text; the range accepted is that of uint64_t
  // whatever the name says.
  Result<uint64_t> unsigned_integer(std::string_view key, std::string_view expected) {
    const json* value = find(key);
    if (!value) return missing(key);
    auto number = decode_unsigned(*value, expected);
    if (!number) return wrap(key, number.error());
    return *number;
  }

  // A missing key and a null both give an empty optional, while an empty string remains a value.
  Result<std::optional<std::string>> optional_text(std::string_view key) {
    const json* value = find(key);
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return wrap(key, invalid_type(*value, "a string").text);
    return std::optional<std::string>(value->get<std::string>());
  }

  Result<Languages> languages(std::string_view key) {
    const json* value = find(key);
    if (!value) return missing(key);
    auto pair = decode_languages(*value);
    if (!pair) return wrap(key, pair.error());
    return *pair;
  }

  // The argument is a string that the shell resolves to a channel. What the shell answers is
  // returned as it comes, without the key and command that the other failures carry.
  Result<ChannelHandle> channel(std::string_view key, const CommandShell& shell) {
    const json* value = find(key);
    if (!value) return missing(key);
    if (!value->is_string()) return wrap(key, invalid_type(*value, "a string").text);
    return shell.resolve_channel(value->get<std::string>());
  }

 private:
  // Gives a pointer into the arguments, or null when the key is absent. Arguments that aren't an
  // object count as having no keys, so a required key is then reported as missing.
  const json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }

  // A "start" call without "cc" gets "invalid args `cc` for command `start`: command start missing
  // required key cc".
  Error missing(std::string_view key) const {
    return wrap(key, "command " + std::string(command_) + " missing required key " +
                         std::string(key));
  }

  Error wrap(std::string_view key, const std::string& reason) const {
    return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                 "`: " + reason};
  }

  const json& args_;
  std::string_view command_;
};

Result<json> null_reply(const Status& status) {
  if (!status) return Error{status.error()};
  return json(nullptr);
}

// The channel is resolved last, so the shell isn't asked for it when an earlier argument is bad.
Result<json> run_start(ArgumentReader& read, const CommandShell& shell) {
  auto cc = read.boolean("cc");
  if (!cc) return Error{cc.error()};
  auto session = read.unsigned_integer("session", "u64");
  if (!session) return Error{session.error()};
  auto pair = read.languages("pair");
  if (!pair) return Error{pair.error()};
  auto output = read.channel("output", shell);
  if (!output) return Error{output.error()};
  return null_reply(start_session(*cc, *session, *pair, std::move(*output)));
}

Result<json> run_stop(ArgumentReader&, const CommandShell&) {
  // A FatalError thrown here does not become a reply; dispatch_command ends the program on it.
  stop_session();
  return json(nullptr);
}

Result<json> run_source(ArgumentReader& read, const CommandShell&) {
  auto session = read.unsigned_integer("session", "u64");
  if (!session) return Error{session.error()};
  auto lane = read.unsigned_integer("lane", "usize");
  if (!lane) return Error{lane.error()};
  auto token = read.unsigned_integer("token", "u64");
  if (!token) return Error{token.error()};
  auto uid = read.optional_text("uid");
  if (!uid) return Error{uid.error()};
  return null_reply(select_source(*session, *lane, *token, std::move(*uid)));
}

Result<json> run_languages(ArgumentReader& read, const CommandShell&) {
  auto session = read.unsigned_integer("session", "u64");
  if (!session) return Error{session.error()};
  auto pair = read.languages("pair");
  if (!pair) return Error{pair.error()};
  set_languages(*session, *pair);
  return json(nullptr);
}

Result<json> run_overlay(ArgumentReader& read, const CommandShell&) {
  auto enabled = read.boolean("enabled");
  if (!enabled) return Error{enabled.error()};
  set_overlay(*enabled);
  return json(nullptr);
}

Result<json> run_inputs(ArgumentReader&, const CommandShell&) {
  // The hook may be unset, and the call is then answered with an error instead of being made.
  const auto& list = core_hooks().list_audio_devices;
  if (!list) return Error{"The audio device list is not available in this build"};
  return json(list());
}

Result<json> run_installed(ArgumentReader&, const CommandShell&) {
  const auto& installed = core_hooks().models_installed;
  if (!installed) return Error{"The model store is not available in this build"};
  auto answer = installed();
  if (!answer) return Error{answer.error()};
  return json(*answer);
}

Result<json> run_download(ArgumentReader& read, const CommandShell& shell) {
  // The argument is read before the hook is looked at, so a bad channel is reported even where no
  // download hook is set.
  auto progress = read.channel("progress", shell);
  if (!progress) return Error{progress.error()};
  const auto& download = core_hooks().download_models;
  if (!download) return Error{"The model download is not available in this build"};
  return null_reply(download(std::move(*progress)));
}

Result<json> run_cancel_download(ArgumentReader&, const CommandShell&) {
  // Raises the flag and answers at once, without waiting for a download to end.
  CANCEL_REQUESTED.store(true);
  return json(nullptr);
}

struct Command {
  std::string_view name;
  bool runs_as_task;  // on the blocking pool instead of the calling thread
  Result<json> (*run)(ArgumentReader&, const CommandShell&);
};

// Entries marked false hold the calling thread until they finish, so work that may block for long
// belongs among those marked true.
constexpr Command COMMANDS[] = {
    {"start", false, run_start},
    {"stop", false, run_stop},
    {"source", false, run_source},
    {"languages", false, run_languages},
    {"overlay", false, run_overlay},
    {"inputs", false, run_inputs},
    {"installed", true, run_installed},
    {"download", true, run_download},
    {"cancel_download", false, run_cancel_download},
};

// A task that ends without a result still answers its call, with the failure's text. A fatal
// failure is not an answer: it goes on to the shell's pool, which ends the program.
Result<json> run_task_body(const Command& command, const CommandCall& call,
                           const CommandShell& shell) {
  try {
    ArgumentReader read(call.args, call.name);
    return command.run(read, shell);
  } catch (const FatalError&) {
    // Handlers are tried in order, so this one stands first to keep the broader one below from
    // turning a fatal failure into a reply.
    throw;
  } catch (const std::exception& failure) {
    return Error{"task `" + call.name + "` failed: " + failure.what()};
  }
}

}  // namespace

bool dispatch_command(CommandCall call, const CommandShell& shell) {
  const Command* command = nullptr;
  for (const auto& known : COMMANDS) {
    // The loop runs to the end and a later match would replace an earlier one, so names in the
    // table must be unique.
    if (call.name == known.name) command = &known;
  }
  // An unknown name returns false with no reply sent.
  if (!command) return false;
  if (command->runs_as_task) {
    // The shell outlives every task it runs.
    shell.run_task([command, &shell, call = std::move(call)] {
      // The task owns the moved call, and with it the arguments, the name and the reply, because
      // dispatch_command may have returned by now. The command pointer stays valid because the
      // table is static.
      call.reply(run_task_body(*command, call, shell));
    });
    // True says that the command was known, not that it has finished: the reply comes from the
    // task.
    return true;
  }
  try {
    ArgumentReader read(call.args, call.name);
    call.reply(command->run(read, shell));
  } catch (const FatalError& failure) {
    // The call is not moved on this path, so its name can still be used in the message.
    exit_fatally("command `" + call.name + "` failed: " + failure.what());
  }
  return true;
}
