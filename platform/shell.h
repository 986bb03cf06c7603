// The desktop shell: the application's windows with web views over the embedded pages, the page
// bridge through which pages call commands and receive channel messages, tasks on the main
// thread and on a worker pool, and the exit of the process. One shell runs per process.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "core/result.h"

// The pages compiled into the program: request path ("/index.html") to brotli-compressed bytes,
// and the policy sources ('sha256-…') of the scripts they load.
struct EmbeddedPages {
  std::map<std::string, std::string_view, std::less<>> files;
  std::vector<std::string> script_digests;
};

struct WindowSize {
  int width = 0;
  int height = 0;
};

struct WindowPoint {
  int x = 0;
  int y = 0;
};

struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// How a window is built. Sizes are inner sizes in logical pixels.
struct WindowSettings {
  std::string label;
  std::string page;  // embedded page, e.g. "index.html"
  std::string title;
  WindowSize size{800, 600};
  std::optional<WindowSize> min_size;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;  // the window and its web view
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = true;    // takes the focus when shown
  bool focusable = true;  // can take the focus at all
};

// A built-in command of the shell admitted for windows whose label matches `window_pattern`
// (a glob); `local_pages_only` refuses it from anything but the application's own pages.
struct ShellPermission {
  std::string command;
  std::string window_pattern;
  bool local_pages_only = true;
};

// The shell's built-in commands, as pages name them.
constexpr std::string_view START_DRAG_COMMAND = "window.start_drag";
constexpr std::string_view TOGGLE_MAXIMIZE_COMMAND = "window.toggle_maximize";

// Everything the shell needs before it opens a window; read-only once the shell runs.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string icon_name;
  std::vector<WindowSettings> windows;  // created by the shell at start-up
  std::string content_security_policy;
  EmbeddedPages pages;
  std::vector<ShellPermission> permissions;
};

enum class WindowEvent { CloseRequested, Destroyed, Moved, Resized, FocusChanged };

struct ShellHooks {
  // Runs once on the main thread after the configured windows exist; an error ends start-up.
  std::function<Status()> setup;
  // Handles a program command; false for an unknown name (the shell then answers the call).
  std::function<bool(CommandCall call, const CommandShell& shell)> command_handler;
  std::vector<std::function<void(std::string_view label, WindowEvent event)>> window_listeners;
};

// Builds the application and runs its event loop on the calling thread, which becomes the main
// thread. The process ends inside: with the code given to exit_application, or with 101 and
// "Failed to setup app: …" when a configured window or the set-up hook fails. Returns only when
// the application cannot be built.
Error run_application(ShellHooks hooks, AppContext context);

// A window with its web view; the shell owns it until the process ends.
class ShellWindow;

// Main thread only, like every window operation below.
Result<ShellWindow*> create_window(const WindowSettings& settings);
ShellWindow* find_window(std::string_view label);
std::string_view window_label(const ShellWindow& window);

// Physical pixels. The work area is none when the window lies on no monitor.
Result<std::optional<WindowRect>> window_monitor_work_area(ShellWindow& window);
Result<WindowSize> window_outer_size(ShellWindow& window);
Status set_window_position(ShellWindow& window, WindowPoint position);

Status show_window(ShellWindow& window);
Status hide_window(ShellWindow& window);
Result<bool> window_visible(ShellWindow& window);

// Evaluates a script in the window's page; held back until the page is ready.
Status evaluate_script(ShellWindow& window, std::string script);

// Runs the task on the main thread: at once when called there, else queued behind the tasks
// posted before it. Tasks posted after the event loop ended never run.
void run_on_main_thread(std::function<void()> task);

// Ends the event loop and then the process with the code.
void exit_application(int code);
