/*
 * Drives the windowed program from inside its own GTK main loop. The scenario is an idle callback,
 * so its helpers turn the loop themselves while they wait; otherwise page and window would stand
 * still. page_ready and press poll the page through run_js, and wait_until bounds each wait.
 * report prints results as key=value lines.
 */
#include "tests/support/page_driver.h"

#include <chrono>
#include <cstdio>

#include "core/app_main.h"
#include "platform/linux/shell_gtk.h"

void report(const std::string& key, const std::string& value) {
  std::printf("%s=%s\n", key.c_str(), value.c_str());
  // Flushed so that a reader on a pipe gets each line at once.
  std::fflush(stdout);
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A timer keeps the loop turning while nothing else happens, so the deadline is seen.
  guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  // Asked once more, so a condition met in the last turn still counts.
  return done();
}

// The body is a function body and must return its value. The result is JSON, so a returned string
// keeps its quotes; failures begin with "error:".
std::string run_js(ShellWindow& window, const std::string& body) {
  struct Call {
    bool done = false;
    std::string result;
  } call;
  webkit_web_view_call_async_javascript_function(
      web_view_of(window), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& call = *static_cast<Call*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          call.result = std::string("error:") + error->message;
          g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          call.result = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        call.done = true;
      },
      &call);
  if (!wait_until([&] { return call.done; })) return "error:timeout";
  return call.result;
}

bool page_ready(ShellWindow& window, int timeout_ms) {
  return wait_until(
      [&] {
        return run_js(window,
                      "return document.readyState === 'complete' && typeof window.pendrel === "
                      "'object'") == "true";
      },
      timeout_ms);
}

std::string press(ShellWindow& main, const std::string& label) {
  const std::string script =
      "const b = [...document.querySelectorAll('nav button')].find((b) => b.textContent === '" +
      label + "'); if (!b || b.disabled) return 'not pressable'; b.click(); return 'pressed';";
  std::string result;
  wait_until(
      [&] {
        // Once a press has succeeded the script is not run again, so the button is clicked only
        // once.
        if (result != "\"pressed\"") result = run_js(main, script);
        return result == "\"pressed\"";
      },
      10000);
  return result;
}

namespace {
// The idle callback captures nothing, so the scenario reaches it through this variable.
void (*SCENARIO)() = nullptr;
}  // namespace

void run_program_with_scenario(void (*scenario)()) {
  SCENARIO = scenario;
  ShellHooks shell = program_hooks();
  // The real setup is kept and runs first; the scenario is queued only if it succeeds.
  shell.setup = [real = shell.setup] {
    Status status = real();
    if (status) {
      g_idle_add(
          [](gpointer) -> gboolean {
            SCENARIO();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }
    return status;
  };
  run_windowed(std::move(shell));
}
