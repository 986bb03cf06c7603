// The real program, wired as shipped, with one end-to-end scenario: once start-up is done it
// turns the caption window on, presses Start, plays speech into the default output until a
// caption row shows, reads the main page's feed and the caption window, takes a screenshot,
// presses Stop and closes the main window. What it saw goes to standard output as
// "key=value" lines.
//   caption_probe SPEECH_WAV SCREENSHOT_PNG
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/wiring.h"
#include "platform/compute_threads.h"
#include "platform/linux/shell_gtk.h"
#include "tests/support/page_driver.h"
#include "ui/caption_window.h"

namespace {

std::string SPEECH;
std::string SCREENSHOT;

bool visible(ShellWindow& window) {
  return gtk_widget_get_visible(GTK_WIDGET(gtk_window_of(window)));
}

// One paplay at a time; the flag is cleared by the child watch.
struct Player {
  GPid pid = 0;
  bool playing = false;
  int plays = 0;

  bool play() {
    gchar* argv[] = {const_cast<gchar*>("paplay"), const_cast<gchar*>("-d"),
                     const_cast<gchar*>("speakers"), SPEECH.data(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                       nullptr, &pid, &error)) {
      report("paplay_failed", error->message);
      g_error_free(error);
      return false;
    }
    playing = true;
    ++plays;
    g_child_watch_add(
        pid,
        [](GPid child, gint, gpointer data) {
          g_spawn_close_pid(child);
          static_cast<Player*>(data)->playing = false;
        },
        this);
    return true;
  }

  void stop() {
    if (playing) kill(pid, SIGTERM);
    wait_until([&] { return !playing; }, 5000);
  }
};

// How many threads of this process run with the compute threads' time slice.
int threads_with_compute_slice() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const auto slice = thread_time_slice(std::stoi(task.path().filename().string()));
    if (slice == COMPUTE_TIME_SLICE) ++count;
  }
  return count;
}

// The status word of the navigation bar: "Ready" or "Listening".
std::string session_state(ShellWindow& main) {
  return run_js(main, "return document.querySelector('nav small').textContent");
}

const char* SYSTEM_ROW = R"(
  const row = [...document.querySelectorAll('article.system')].find((a) =>
      a.getAttribute('aria-busy') === 'false' && a.querySelector('p'));
  if (!row) return null;
  return {text: row.firstChild.textContent, translation: row.querySelector('p').textContent,
          label: row.getAttribute('aria-label')};)";

void scenario() {
  auto& main = *find_window("main");
  auto& cc = *OVERLAY_WINDOW.load();
  report("main_ready", page_ready(main, 20000) ? "1" : "0");
  report("cc_ready", page_ready(cc, 20000) ? "1" : "0");
  report("cc_visible_before", visible(cc) ? "1" : "0");

  run_js(main, "document.querySelector('nav button.cc').click(); return 1;");
  const char* cc_pressed =
      "return document.querySelector('nav button.cc').getAttribute('aria-pressed')";
  wait_until([&] { return run_js(main, cc_pressed) == "\"true\""; }, 10000);
  report("cc_pressed", run_js(main, cc_pressed));
  report("start", press(main, "Start"));
  wait_until([&] { return session_state(main) == "\"Listening\""; }, 30000);
  report("state", session_state(main));
  // The page learns the default output from its once-a-second device poll.
  const char* statuses =
      "return [...document.querySelectorAll('aside[role=status]')].map((a) => a.textContent)";
  wait_until([&] { return run_js(main, statuses) == "[]"; }, 15000);

  // Until a final row with its translation shows, speech is played again: the capture stream
  // may connect after the first words.
  Player player;
  std::string row = "null";
  wait_until(
      [&] {
        row = run_js(main, SYSTEM_ROW);
        if (row == "null" && !player.playing && player.plays < 10) player.play();
        return row != "null";
      },
      60000);
  player.stop();
  report("plays", std::to_string(player.plays));
  // The session's recogniser has run, so its compute threads exist.
  report("kernel_keeps_slices", thread_time_slice(0) ? "1" : "0");
  report("main_thread_has_compute_slice", thread_time_slice(0) == COMPUTE_TIME_SLICE ? "1" : "0");
  report("threads_with_compute_slice", std::to_string(threads_with_compute_slice()));
  report("row", row);
  report("statuses", run_js(main, statuses));

  auto sections = [&] {
    return run_js(cc, "return [...document.querySelectorAll('section')].map((s) => s.innerText)");
  };
  // A replay may have begun a new utterance: wait for a line that carries its translation.
  wait_until(
      [&] {
        std::string now = sections();
        return visible(cc) && now.starts_with("[\"Computer · ") &&
               now.find("\\n") != std::string::npos;
      },
      15000);
  report("cc_visible", visible(cc) ? "1" : "0");
  report("cc_sections", sections());
  report(
      "cc_box_shown",
      run_js(cc, "return getComputedStyle(document.getElementById('system')).display !== 'none'"));

  // Both windows on screen, for a look.
  std::string shot = "import -window root '" + SCREENSHOT + "'";
  report("screenshot", std::system(shot.c_str()) == 0 ? SCREENSHOT : "failed");

  report("stop", press(main, "Stop"));
  wait_until([&] { return session_state(main) == "\"Ready\""; }, 15000);
  report("state_after_stop", session_state(main));
  wait_until([&] { return !visible(cc); }, 5000);
  report("cc_visible_after_stop", visible(cc) ? "1" : "0");
  report("rows_after_stop",
         run_js(main, "return document.querySelectorAll('article.system').length"));
  gtk_widget_destroy(GTK_WIDGET(gtk_window_of(main)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: caption_probe SPEECH_WAV SCREENSHOT_PNG\n");
    return 2;
  }
  SPEECH = argv[1];
  SCREENSHOT = argv[2];
  setenv("GGML_NO_BACKTRACE", "1", 0);
  wire_core_hooks();
  run_program_with_scenario(scenario);
}
