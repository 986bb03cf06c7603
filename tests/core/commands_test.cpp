/*
 * Tests how a command's name and JSON arguments become a reply: a JSON value on success or an
 * exact error text. A call is matched by name, its arguments are read one by one in a fixed order,
 * and its body then runs, in several commands through a function plugged into core_hooks(). The
 * model commands run as tasks handed to the shell, and their tests also check when the reply comes
 * and that a fatal failure brings none. The command tests make a CoreDoubles and a TestShell
 * before they replace a hook or send a call.
 */
#include <gtest/gtest.h>

#include "core/commands.h"
#include "core/fatal.h"
#include "tests/support/core_doubles.h"

using nlohmann::json;

namespace {

struct LanguagesCase {
  const char* json_text;
  const char* expected;  // "en>zh", "zh>-" …, or the refusal text
};

std::string show(const Languages& pair) {
  return std::string(language_text(pair.from)) + ">" +
         (pair.to ? std::string(language_text(*pair.to)) : "-");
}

TEST(DecodeLanguages, AcceptsAndRefusesEveryForm) {
  // A pair may be an object or an array of two, and a language a string or a map with one key
  // whose value is null. In an object a missing `to` counts as null, but an array must hold both
  // places, so ["en"] is refused while ["zh",null] is taken. Elements are read before the length
  // is judged: ["xx"] and ["en","zz","en"] name the bad variant, not the count. Unknown keys in an
  // object are skipped.
  const LanguagesCase cases[] = {
      {R"({"from":"en","to":"zh"})", "en>zh"},
      {R"({"to":"en","from":"zh"})", "zh>en"},
      {R"({"from":"en"})", "en>-"},
      {R"({"from":"en","to":null})", "en>-"},
      {R"({"from":"en","to":"en"})", "en>en"},
      {R"({"from":"zh","to":"en","extra":5})", "zh>en"},
      {R"(["zh",null])", "zh>-"},
      {R"(["en","zh"])", "en>zh"},
      {R"({"from":{"zh":null}})", "zh>-"},
      {R"({"from":"en","to":{"zh":null}})", "en>zh"},
      {R"({"to":"zh"})", "missing field `from`"},
      {R"({"from":null})", "invalid type: null, expected enum Language"},
      {R"({"from":"EN"})", "unknown variant `EN`, expected `en` or `zh`"},
      {R"({"from":"en","to":"fr"})", "unknown variant `fr`, expected `en` or `zh`"},
      {R"({"from":{}})", "invalid value: map, expected map with a single key"},
      {R"({"from":{"en":null,"zh":null}})", "invalid value: map, expected map with a single key"},
      {R"({"from":{"de":null}})", "unknown variant `de`, expected `en` or `zh`"},
      {R"({"from":{"en":1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"from":5})", "invalid type: integer `5`, expected enum Language"},
      {R"([])", "invalid length 0, expected struct Languages with 2 elements"},
      {R"(["en"])", "invalid length 1, expected struct Languages with 2 elements"},
      {R"(["en","zh","en"])", "invalid length 3, expected fewer elements in array"},
      {R"([null,"zh"])", "invalid type: null, expected enum Language"},
      {R"(["xx"])", "unknown variant `xx`, expected `en` or `zh`"},
      {R"(["en","zz","en"])", "unknown variant `zz`, expected `en` or `zh`"},
      {R"("en")", "invalid type: string \"en\", expected struct Languages"},
      {R"(null)", "invalid type: null, expected struct Languages"},
      {R"(true)", "invalid type: boolean `true`, expected struct Languages"},
      {R"(3)", "invalid type: integer `3`, expected struct Languages"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_languages(json::parse(c.json_text));
    // Both outcomes become one string, so a text that should be refused but decodes shows its pair
    // in the failure.
    EXPECT_EQ(decoded ? show(*decoded) : decoded.error(), c.expected) << c.json_text;
  }
}

TEST(Commands, NamesMatchExactly) {
  CoreDoubles doubles;
  TestShell shell;
  // Case, spaces and hyphens count, and the name is quoted untouched: the empty one leaves two
  // spaces between "Command" and "not found".
  for (const char* name : {"Start", "STOP", "stop ", " inputs", "cancel-download", "", "nope"}) {
    EXPECT_EQ(call_command(shell, name, json::object()).error(),
              std::string("Command ") + name + " not found");
  }
}

struct ReadingCase {
  const char* command;
  const char* args;
  const char* reply;  // "null" for success, else the error text
};

TEST(Commands, ReadArgumentsInOrderAndRefuseBadValues) {
  // Reading stops at the first bad argument, so {"pair":"bad"} is reported for the missing cc.
  // Integers must be written as such: 1.0 and 1e2 are refused, and 18446744073709551616, one past
  // the largest u64, is parsed as a floating point number and refused as that, while
  // 18446744073709551615 passes. Arguments that aren't an object have no keys: [1,2] lacks cc, but
  // stop reads none and succeeds. A null is a wrong type for enabled yet is accepted for uid. Lane
  // 2 is a valid usize, so its refusal comes from the command itself, without the prefix.
  const ReadingCase cases[] = {
      // "start" reads cc, session, pair, output: the first bad one is named.
      {"start", R"({"pair":"bad"})",
       "invalid args `cc` for command `start`: command start missing required key cc"},
      {"start", R"({"cc":1})",
       "invalid args `cc` for command `start`: invalid type: integer `1`, expected a boolean"},
      {"start", R"({"cc":false,"session":-1})",
       "invalid args `session` for command `start`: invalid value: integer `-1`, expected u64"},
      {"start", R"({"cc":false,"session":1.0})",
       "invalid args `session` for command `start`: invalid type: floating point `1.0`, expected "
       "u64"},
      {"start", R"({"cc":false,"session":1e2})",
       "invalid args `session` for command `start`: invalid type: floating point `100.0`, "
       "expected u64"},
      {"start", R"({"cc":false,"session":18446744073709551616})",
       "invalid args `session` for command `start`: invalid type: floating point "
       "`1.8446744073709552e+19`, expected u64"},
      {"start", R"({"cc":false,"session":"7"})",
       "invalid args `session` for command `start`: invalid type: string \"7\", expected u64"},
      {"start", R"({"cc":false,"session":1,"pair":{"from":"EN"}})",
       "invalid args `pair` for command `start`: unknown variant `EN`, expected `en` or `zh`"},
      {"start", R"({"cc":false,"session":1,"pair":{"from":"en"}})",
       "invalid args `output` for command `start`: command start missing required key output"},
      {"start", R"({"cc":false,"session":1,"pair":{"from":"en"},"output":3})",
       "invalid args `output` for command `start`: invalid type: integer `3`, expected a string"},
      // A string that names no channel gets the shell's own text, unwrapped.
      {"start", R"({"cc":false,"session":1,"pair":{"from":"en"},"output":"channel:99"})",
       "invalid channel reference `channel:99`"},
      {"start", R"({"cc":false,"session":18446744073709551615,"pair":["zh",null],"output":"channel:0"})",
       "null"},
      {"start", R"([1,2])",
       "invalid args `cc` for command `start`: command start missing required key cc"},
      // "source" reads session, lane, token, uid.
      {"source", R"({"session":1,"lane":-1,"token":1})",
       "invalid args `lane` for command `source`: invalid value: integer `-1`, expected usize"},
      {"source", R"({"session":1,"lane":0.5,"token":1})",
       "invalid args `lane` for command `source`: invalid type: floating point `0.5`, expected "
       "usize"},
      {"source", R"({"session":1,"lane":2,"token":1})", "Unknown source"},
      {"source", R"({"session":1,"lane":0})",
       "invalid args `token` for command `source`: command source missing required key token"},
      {"source", R"({"session":1,"lane":0,"token":1,"uid":5})",
       "invalid args `uid` for command `source`: invalid type: integer `5`, expected a string"},
      {"source", R"({"session":1,"lane":1,"token":1})", "null"},
      {"source", R"({"session":1,"lane":1,"token":1,"uid":null})", "null"},
      {"languages", R"({"session":1})",
       "invalid args `pair` for command `languages`: command languages missing required key pair"},
      {"languages", R"({"session":1,"pair":["en"]})",
       "invalid args `pair` for command `languages`: invalid length 1, expected struct Languages "
       "with 2 elements"},
      {"overlay", R"({})",
       "invalid args `enabled` for command `overlay`: command overlay missing required key "
       "enabled"},
      {"overlay", R"({"enabled":null})",
       "invalid args `enabled` for command `overlay`: invalid type: null, expected a boolean"},
      {"overlay", R"({"enabled":true})", "null"},
      {"stop", R"("anything")", "null"},
      {"cancel_download", R"([1])", "null"},
      {"download", R"({})",
       "invalid args `progress` for command `download`: command download missing required key "
       "progress"},
      {"download", R"({"progress":"nope"})", "invalid channel reference `nope`"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so a row that succeeds, such as a full start, leaves nothing in
    // these objects for the next.
    CoreDoubles doubles;
    TestShell shell;
    auto reply = call_command(shell, c.command, json::parse(c.args));
    EXPECT_EQ(reply ? reply->dump() : reply.error(), c.reply) << c.command << " " << c.args;
  }
}

TEST(Commands, BodiesOfLaterSubsystemsAnswerWithAnErrorUntilTheyArePlugged) {
  CoreDoubles doubles;
  TestShell shell;
  EXPECT_EQ(call_command(shell, "inputs", json::object()).error(),
            "The audio device list is not available in this build");
  EXPECT_EQ(call_command(shell, "installed", json::object()).error(),
            "The model store is not available in this build");
  // The channel has to be given here: arguments are read before the missing hook is reported, and
  // without progress the reply would name the missing key.
  EXPECT_EQ(call_command(shell, "download", {{"progress", "channel:0"}}).error(),
            "The model download is not available in this build");
  // With the doubles alone start succeeds, as a row of the table above shows, so this hook is
  // taken away to reach the refusal.
  core_hooks().caption_worker_thread = nullptr;
  EXPECT_EQ(call_command(shell, "start",
                         {{"cc", false}, {"session", 1}, {"pair", {{"from", "en"}}},
                          {"output", "channel:0"}})
                .error(),
            "Speech recognition is not available in this build");
}

TEST(Commands, InputsRepliesWithTheDeviceListAsAStringAndIgnoresArguments) {
  CoreDoubles doubles;
  TestShell shell;
  core_hooks().list_audio_devices = [] { return std::string(R"({"inputs":[],"output":null})"); };
  auto reply = call_command(shell, "inputs", {{"ignored", true}});
  ASSERT_TRUE(reply);
  // json(...) around a text makes a JSON string and parses nothing, so the caller gets the list as
  // text and has to parse it itself.
  EXPECT_EQ(*reply, json(R"({"inputs":[],"output":null})"));
}

TEST(Commands, ModelCommandsRunAsTasksAndReplyFromThere) {
  CoreDoubles doubles;
  TestShell shell;
  std::vector<std::function<void()>> tasks;
  // Keeps the tasks instead of running them, which lets the test look between the dispatch and the
  // reply.
  shell.shell.run_task = [&](std::function<void()> task) { tasks.push_back(std::move(task)); };
  core_hooks().models_installed = [] { return Result<bool>(true); };
  ChannelHandle progress_seen;
  core_hooks().download_models = [&](ChannelHandle progress) -> Status {
    progress_seen = progress;
    return Error{"Cancelled"};
  };
  std::vector<std::string> replies;
  auto record = [&](Result<json> reply) { replies.push_back(reply ? reply->dump() : reply.error()); };
  // True means that the call was taken, not that it worked: the download below returns true as
  // well and later replies with "Cancelled".
  EXPECT_TRUE(dispatch_command({"installed", json::object(), record}, shell.shell));
  EXPECT_TRUE(dispatch_command({"download", {{"progress", "channel:1"}}, record}, shell.shell));
  EXPECT_TRUE(replies.empty());
  for (auto& task : tasks) task();
  EXPECT_EQ(replies, (std::vector<std::string>{"true", "Cancelled"}));
  EXPECT_EQ(progress_seen, shell.channels[1]);
}

TEST(Commands, ATaskThatFailsWithoutAResultStillAnswersItsCall) {
  CoreDoubles doubles;
  TestShell shell;
  // The exception is caught and turned into an error reply with the command's name; otherwise the
  // caller would get no answer.
  core_hooks().models_installed = []() -> Result<bool> { throw std::runtime_error("disk gone"); };
  EXPECT_EQ(call_command(shell, "installed", json::object()).error(),
            "task `installed` failed: disk gone");
}

TEST(Commands, AFatalFailureInATaskGoesOnToTheShellUnanswered) {
  CoreDoubles doubles;
  TestShell shell;
  // fatal doesn't return, which is why these functions need no return statement. It leaves as a
  // FatalError and, unlike the runtime_error above, must pass through the task without becoming a
  // reply.
  core_hooks().models_installed = []() -> Result<bool> { fatal("session lock abandoned"); };
  core_hooks().download_models = [](ChannelHandle) -> Status { fatal("session lock abandoned"); };
  const std::pair<const char*, json> calls[] = {{"installed", json::object()},
                                                {"download", {{"progress", "channel:0"}}}};
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    std::vector<Result<json>> replies;
    auto record = [&](Result<json> reply) { replies.push_back(reply); };
    // The test shell runs a task at once, so what leaves the task leaves the dispatcher.
    EXPECT_THROW(dispatch_command({name, args, record}, shell.shell), FatalError);
    EXPECT_TRUE(replies.empty());
  }
}

TEST(Commands, CancelDownloadSetsTheFlagWhetherOrNotADownloadRuns) {
  CoreDoubles doubles;
  TestShell shell;
  // The checks below prove something only if the flag starts out clear, as one left set by an
  // earlier cancel_download would pass them too.
  ASSERT_FALSE(CANCEL_REQUESTED.load());
  EXPECT_TRUE(call_command(shell, "cancel_download", json::object()));
  EXPECT_TRUE(CANCEL_REQUESTED.load());
  // The second call shows that the command sets the flag and doesn't toggle it.
  EXPECT_TRUE(call_command(shell, "cancel_download", json::object()));
  EXPECT_TRUE(CANCEL_REQUESTED.load());
}

}  // namespace
