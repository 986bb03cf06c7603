// Main-thread time per caption message of the main page in WebKitGTK, through the real shell
// and pages: a scripted native side answers the page's commands, and the stream of two busy
// lanes (written by stream_json.mjs) goes through the output channel of "start", at 10-20 rows
// per lane and again at 300 rows per lane. Runs under an X server.
//   page_stream STREAM_JSON
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/wiring.h"
#include "bench/pages/proc_stats.h"
#include "core/app_main.h"
#include "platform/linux/shell_gtk.h"
#include "tests/support/page_driver.h"

namespace {

using nlohmann::json;

json STREAM;
ChannelHandle OUTPUT;
uint64_t SESSION = 0;
std::map<std::string, int> TOKENS;  // lane name to the token of its latest "source"

// The scripted native side: every command succeeds; "inputs" lists one device of each kind.
bool scripted_command(CommandCall call, const CommandShell& shell) {
  json reply = nullptr;
  if (call.name == "start") {
    SESSION = call.args.at("session").get<uint64_t>();
    auto channel = shell.resolve_channel(call.args.at("output").get<std::string>());
    if (!channel) {
      call.reply(Error{channel.error()});
      return true;
    }
    OUTPUT = *channel;
  } else if (call.name == "source") {
    TOKENS[call.args.at("lane").get<int>() == 0 ? "system" : "mic"] = call.args.at("token");
  } else if (call.name == "inputs") {
    reply = json({{"inputs", {{{"uid", "pulse:mic"}, {"name", "Microphone"}, {"primary", true}}}},
                  {"output", "pulse:speakers"}})
                .dump();
  } else if (call.name == "installed") {
    reply = true;
  }
  call.reply(reply);
  return true;
}

void send(json message) {
  message["session"] = SESSION;
  message["token"] = TOKENS[message.at("source").get<std::string>()];
  (void)OUTPUT->send(message.dump());
}

// The main window is the only one with a page here (no caption window is made), so its web
// process is the only web process below this one.
int web_process() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    if (parent_of(pid) == getpid() &&
        read_text("/proc/" + name + "/comm").starts_with("WebKitWebProces")) {
      return pid;
    }
  }
  return -1;
}

// Plays the timed messages at their times; the main-thread time per message in milliseconds.
double play(ShellWindow& main, const json& timed, int process) {
  const double before = main_thread_ns(process);
  const auto begin = std::chrono::steady_clock::now();
  for (const auto& item : timed) {
    auto at = begin + std::chrono::milliseconds(item.at("at").get<int64_t>());
    wait_until([&] { return std::chrono::steady_clock::now() >= at; }, 10000);
    send(item.at("message"));
  }
  // The last message is drawn before the count stops.
  wait_until([] { return false; }, 300);
  run_js(main, "return 1");
  return (main_thread_ns(process) - before) / 1e6 / static_cast<double>(timed.size());
}

std::string row_counts(ShellWindow& main) {
  return run_js(main,
                "return document.querySelectorAll('article.system').length + '+' + "
                "document.querySelectorAll('article.mic').length");
}

void bench() {
  auto& main = *find_window("main");
  if (!page_ready(main, 20000)) {
    std::fprintf(stderr, "page_stream: the page did not load\n");
    exit_application(1);
    return;
  }
  const int process = web_process();
  run_js(main, "[...document.querySelectorAll('nav button')].at(-1).click(); return 1;");
  wait_until([] { return OUTPUT && TOKENS.size() == 2; });
  for (const auto& message : STREAM.at("before")) send(message);
  wait_until([] { return false; }, 500);
  double few = play(main, STREAM.at("few"), process);
  report("few_rows", std::to_string(few) + " ms/msg (" + std::to_string(STREAM.at("few").size()) +
                         " msgs, rows " + row_counts(main) + ")");
  for (const auto& message : STREAM.at("fill")) send(message);
  wait_until([] { return false; }, 2000);
  double full = play(main, STREAM.at("full"), process);
  report("full_rows", std::to_string(full) + " ms/msg (" +
                          std::to_string(STREAM.at("full").size()) + " msgs, rows " +
                          row_counts(main) + ")");
  report("ratio", std::to_string(full / few));
  exit_application(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: page_stream STREAM_JSON\n");
    return 2;
  }
  STREAM = json::parse(read_text(argv[1]));
  ShellHooks shell = program_hooks();
  shell.command_handler = scripted_command;
  shell.setup = [] {
    g_idle_add(
        [](gpointer) -> gboolean {
          bench();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return Status{};
  };
  run_windowed(std::move(shell));
}
