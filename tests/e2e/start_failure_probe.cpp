// The real program, wired as shipped, in a folder whose "models" holds no speech model: once
// start-up is done it presses Start again and again, each time waiting for the page to settle,
// and reports what the page showed after each press as "try=<json>" lines.
//   start_failure_probe TRIES
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "app/wiring.h"
#include "core/session.h"
#include "platform/linux/shell_gtk.h"
#include "tests/support/page_driver.h"

namespace {

int TRIES = 0;

bool session_running() {
  SessionLock lock;
  return lock.session().has_value();
}

// What the page shows: the status word, the Start/Stop button and the lane statuses.
const char* PAGE_STATE = R"(
  const button = document.querySelector('nav > button:not(.cc)');
  return {state: document.querySelector('nav small').textContent, button: button.textContent,
          enabled: !button.disabled,
          statuses: [...document.querySelectorAll('aside[role=status]')].map((a) => a.textContent)};)";

// Clicks Start once it is there and enabled, and only once (the waiting asks its condition
// again after it held).
bool press_start(ShellWindow& main) {
  const std::string script =
      "const b = document.querySelector('nav > button:not(.cc)');"
      "if (b.textContent !== 'Start' || b.disabled) return false; b.click(); return true;";
  bool pressed = false;
  wait_until([&] { return pressed = pressed || run_js(main, script) == "true"; }, 10000);
  return pressed;
}

// The page has settled once the native session is gone and what it shows has not changed for a
// second; a page that hangs on "Listening" never gets there within the time.
std::string settled_state(ShellWindow& main) {
  // Compared as values: the keys of a page object come in no fixed order.
  nlohmann::json last;
  gint64 since = g_get_monotonic_time();
  wait_until(
      [&] {
        auto now = nlohmann::json::parse(run_js(main, PAGE_STATE), nullptr, false);
        if (now != last || session_running()) {
          last = now;
          since = g_get_monotonic_time();
        }
        return g_get_monotonic_time() - since > 1000000;
      },
      15000);
  return last.dump();
}

void scenario() {
  auto& main = *find_window("main");
  report("main_ready", page_ready(main, 20000) ? "1" : "0");
  const char* stop = R"(
    const b = document.querySelector('nav > button:not(.cc)');
    if (b.textContent === 'Stop') b.click();
    return 1;)";
  for (int i = 0; i < TRIES; ++i) {
    report("try", press_start(main) ? settled_state(main) : "\"not pressable\"");
    // A page left running is stopped, so that the next try starts from the idle page.
    run_js(main, stop);
    settled_state(main);
  }
  gtk_widget_destroy(GTK_WIDGET(gtk_window_of(main)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: start_failure_probe TRIES\n");
    return 2;
  }
  TRIES = std::atoi(argv[1]);
  setenv("GGML_NO_BACKTRACE", "1", 0);
  wire_core_hooks();
  run_program_with_scenario(scenario);
}
