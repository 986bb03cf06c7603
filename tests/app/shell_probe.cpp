// The real program with a scenario that drives its windows in-process once start-up is done,
// and reports what it saw on standard output as "key=value" lines. The program's tests run it
// under their own X server: shell_probe SCENARIO.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/wiring.h"
#include "core/app_main.h"
#include "core/hooks.h"
#include "core/publish.h"
#include "core/session.h"
#include "platform/linux/shell_gtk.h"
#include "tests/support/page_driver.h"
#include "ui/caption_window.h"

namespace {

std::string size_of(ShellWindow& window) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(gtk_window_of(window), &width, &height);
  return std::to_string(width) + "x" + std::to_string(height);
}

// The rejection text of a call, or its JSON result.
std::string invoke(ShellWindow& window, const std::string& command, const std::string& args) {
  return run_js(window, "try { return await window.pendrel.invoke('" + command + "', " + args +
                            "); } catch (e) { return 'rejected: ' + e.message; }");
}

void destroy_main() { gtk_widget_destroy(GTK_WIDGET(gtk_window_of(*find_window("main")))); }

void window_scenario() {
  auto& main = *find_window("main");
  report("ready", page_ready(main) ? "1" : "0");
  report("size", size_of(main));
  gtk_window_resize(gtk_window_of(main), 300, 200);
  wait_until([&] { return size_of(main) != "940x600"; }, 5000);
  report("shrunk", size_of(main));
  report("resizable", gtk_window_get_resizable(gtk_window_of(main)) ? "1" : "0");
  report("title", gtk_window_get_title(gtk_window_of(main)));
  // The test's X server draws OpenGL through Mesa's software rasteriser.
  auto policy = webkit_settings_get_hardware_acceleration_policy(
      webkit_web_view_get_settings(web_view_of(main)));
  report("acceleration", policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER ? "never" : "other");
  destroy_main();
}

// A loopback listener that counts the connections a page manages to open.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 16);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  int connections() const {
    int count = 0;
    for (int client; (client = accept(fd, nullptr, nullptr)) >= 0; ++count) close(client);
    return count;
  }
};

void origin_scenario() {
  auto& main = *find_window("main");
  page_ready(main);
  Listener listener;
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/";
  report("fetch", run_js(main, "try { await fetch('" + url +
                                   "'); return 'reached'; } catch (e) { return 'blocked'; }"));
  report("violated", run_js(main,
                            "return await new Promise((done) => { "
                            "document.addEventListener('securitypolicyviolation', (e) => "
                            "done(e.effectiveDirective)); fetch('" +
                                url + "').catch(() => {}); });"));
  report("socket", run_js(main,
                          "return await new Promise((done) => { try { const s = new "
                          "WebSocket('ws://127.0.0.1:" +
                              std::to_string(listener.port) +
                              "/'); s.onerror = () => done('blocked'); s.onopen = () => "
                              "done('reached'); } catch (e) { done('blocked'); } });"));
  report("stream", run_js(main,
                          "return await new Promise((done) => { try { const s = new "
                          "EventSource('" +
                              url +
                              "'); s.onerror = () => { s.close(); done('blocked'); }; "
                              "s.onopen = () => done('reached'); } catch (e) { "
                              "done('blocked'); } });"));
  run_js(main, "window.location.href = '" + url + "'; return 1;");
  wait_until([] { return false; }, 500);
  report("location", run_js(main, "return window.location.href"));
  report("connections", std::to_string(listener.connections()));
  destroy_main();
}

void drag_scenario() {
  auto& main = *find_window("main");
  auto& cc = *OVERLAY_WINDOW.load();
  page_ready(main);
  page_ready(cc);
  report("main_drag", invoke(main, "window.start_drag", "{}"));
  report("cc_drag", invoke(cc, "window.start_drag", "{}"));
  report("cc_maximize", invoke(cc, "window.toggle_maximize", "{}"));
  report("cc_regions", run_js(cc,
                              "return document.querySelectorAll('section[data-pendrel-drag-"
                              "region]').length"));
  destroy_main();
}

std::string sections_of(ShellWindow& cc) {
  return run_js(cc, "return [...document.querySelectorAll('section')].map((s) => s.innerText)");
}

void overlay_scenario() {
  auto& main = *find_window("main");
  auto& cc = *OVERLAY_WINDOW.load();
  page_ready(main);
  page_ready(cc);
  report("hidden_at_start", gtk_widget_get_visible(GTK_WIDGET(gtk_window_of(cc))) ? "0" : "1");
  CaptionRow hello;
  hello.text = "hello";
  hello.translation = "你好";
  ui::refresh_overlay({hello, std::nullopt});
  report("shown", gtk_widget_get_visible(GTK_WIDGET(gtk_window_of(cc))) ? "1" : "0");
  report("sections", sections_of(cc));
  report("cc_size", size_of(cc));
  int x = 0;
  int y = 0;
  wait_until(
      [&] {
        gtk_window_get_position(gtk_window_of(cc), &x, &y);
        return x != 0 || y != 0;
      },
      3000);
  report("cc_position", std::to_string(x) + "," + std::to_string(y));
  auto area = window_monitor_work_area(cc);
  if (area && *area) {
    report("work_area", std::to_string((*area)->x) + "," + std::to_string((*area)->y) + "," +
                            std::to_string((*area)->width) + "," + std::to_string((*area)->height));
  }
  // From another thread the update is queued to the main thread.
  CaptionRow hi;
  hi.text = "hi";
  std::thread([hi] { ui::refresh_overlay({std::nullopt, hi}); }).join();
  wait_until([&] { return sections_of(cc) == R"(["","Mic · hi"])"; }, 3000);
  report("from_thread", sections_of(cc));
  ui::refresh_overlay(NO_ROWS);
  report("hidden", gtk_widget_get_visible(GTK_WIDGET(gtk_window_of(cc))) ? "0" : "1");
  // An update still queued from another thread when the main thread hides the window at once.
  std::thread([hi] { ui::refresh_overlay({std::nullopt, hi}); }).join();
  ui::refresh_overlay(NO_ROWS);
  bool drained = false;  // queued behind the stale update, so it runs after it
  std::thread([&drained] { run_on_main_thread([&drained] { drained = true; }); }).join();
  wait_until([&] { return drained; }, 3000);
  report("overtaken_stays_hidden",
         gtk_widget_get_visible(GTK_WIDGET(gtk_window_of(cc))) ? "0" : "1");
  destroy_main();
}

void session_exit_scenario() {
  auto& main = *find_window("main");
  auto& cc = *OVERLAY_WINDOW.load();
  page_ready(main);
  page_ready(cc);
  report("start", run_js(main, R"(
    window.__got = [];
    const output = window.pendrel.channel((m) => window.__got.push(m));
    return await window.pendrel.invoke('start',
        {session: 7, output, pair: {from: 'en', to: 'zh'}, cc: true});)"));
  CaptionRow hello;
  hello.id = 1000001;
  hello.text = "hello";
  hello.translation = "你好";
  {
    SessionLock lock;
    publish_row(*lock.session(), 0, hello, std::nullopt);
  }
  wait_until([&] { return run_js(main, "return window.__got.length") == "1"; });
  report("message", run_js(main, "return window.__got[0]"));
  report("cc_shown", gtk_widget_get_visible(GTK_WIDGET(gtk_window_of(cc))) ? "1" : "0");
  destroy_main();
}

ChannelHandle HELD_CHANNEL;
std::vector<CommandReply> PARKED_REPLIES;

// Keeps the main loop busy with short tasks, so that what it delivers waits behind them.
void load_main_loop(int tasks) {
  for (int i = 0; i < tasks; ++i) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer) -> gboolean {
          auto until = g_get_monotonic_time() + 200;
          while (g_get_monotonic_time() < until) {
          }
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
  }
}

// Adds commands of the probe's own: "probe_flood" sends `count` numbers on a channel from
// another thread, "probe_hold" keeps a channel for later, "probe_park" keeps its reply for
// later, and "probe_race" answers (on the main
// thread, or from the pool with `pool` set) and only then lets another thread send `count`
// numbers on the channel, with the main loop under load.
bool bridge_command(CommandCall call, const CommandShell& shell) {
  if (call.name == "probe_park") {
    PARKED_REPLIES.push_back(std::move(call.reply));
    return true;
  }
  if (call.name != "probe_flood" && call.name != "probe_hold" && call.name != "probe_race") {
    return dispatch_command(std::move(call), shell);
  }
  auto channel = shell.resolve_channel(call.args.value("output", ""));
  if (!channel) {
    call.reply(Error{channel.error()});
    return true;
  }
  if (call.name == "probe_hold") {
    HELD_CHANNEL = *channel;
    call.reply(nlohmann::json(nullptr));
    return true;
  }
  int count = call.args.value("count", 0);
  auto send_all = [channel = *channel, count] {
    for (int i = 0; i < count; ++i) (void)channel->send(std::to_string(i));
  };
  if (call.name == "probe_flood") {
    std::thread(send_all).detach();
    call.reply(nlohmann::json(nullptr));
    return true;
  }
  load_main_loop(20);
  auto reply_then_send = [reply = std::move(call.reply), send_all] {
    reply(nlohmann::json(nullptr));
    std::thread(send_all).detach();
  };
  if (call.args.value("pool", false)) {
    shell.run_task(reply_then_send);
  } else {
    reply_then_send();
  }
  return true;
}

void bridge_scenario() {
  auto& main = *find_window("main");
  page_ready(main);
  report("unknown", invoke(main, "nope", "{}"));
  report("bad_args", invoke(main, "overlay", "{}"));
  report("stop", invoke(main, "stop", "{}"));
  report("bad_channel", invoke(main, "download", "{progress: 'elsewhere'}"));
  report("installed", invoke(main, "installed", "{}"));
  report("flood", run_js(main, R"(
    const got = [];
    await new Promise((done) => {
      const output = window.pendrel.channel((m) => { got.push(m); if (got.length === 2000) done(); });
      window.pendrel.invoke('probe_flood', {output, count: 2000});
    });
    return got.every((m, i) => m === i) ? 'in order' : 'out of order';)"));
  // Messages that another thread sends once the reply is out never reach the page before it.
  for (const char* pool : {"false", "true"}) {
    report(std::string("race_pool_") + pool, run_js(main, R"(
      let early = 0;
      for (let round = 0; round < 100; round++) {
        let replied = false;
        let got = 0;
        let all;
        const done = new Promise((resolve) => { all = resolve; });
        const output = window.pendrel.channel(() => {
          if (!replied) early++;
          if (++got === 20) all();
        });
        await window.pendrel.invoke('probe_race', {output, count: 20, pool: )" +
                                                              std::string(pool) + R"(}).then(() => {
          replied = true;
        });
        await done;
      }
      return early;)"));
  }
  destroy_main();
}

// A refresh that comes before the caption page has loaded still reaches it.
void early_refresh() {
  auto& cc = *OVERLAY_WINDOW.load();
  report("loaded_before", webkit_web_view_is_loading(web_view_of(cc)) ? "0" : "1");
  CaptionRow hi;
  hi.text = "hi";
  ui::refresh_overlay({std::nullopt, hi});
}

void early_scenario() {
  auto& cc = *OVERLAY_WINDOW.load();
  page_ready(cc);
  wait_until([&] { return sections_of(cc) == R"(["","Mic · hi"])"; }, 3000);
  report("sections", sections_of(cc));
  destroy_main();
}

// A channel or a call of a page that has since been reloaded delivers nothing to the new page,
// whose channels and calls are numbered from 1 again.
void reload_scenario() {
  auto& main = *find_window("main");
  page_ready(main);
  run_js(main, R"(
    for (let i = 0; i < 20; i++) window.pendrel.invoke('probe_park');
    await window.pendrel.invoke('probe_hold', {output: window.pendrel.channel(() => {})});
    return 1;)");
  run_js(main, "window.location.reload(); return 1;");
  wait_until([] { return false; }, 300);
  page_ready(main);
  (void)HELD_CHANNEL->send("\"stale\"");
  report("after_reload", run_js(main, R"(
    const got = [];
    await new Promise((done) => {
      const output = window.pendrel.channel((m) => { got.push(m); done(); });
      window.pendrel.invoke('probe_flood', {output, count: 1});
    });
    await new Promise((done) => setTimeout(done, 200));
    return got;)"));
  // Twenty calls on each page, so that call numbers of the two pages meet.
  run_js(main, R"(
    window.__parked = [];
    for (let i = 0; i < 20; i++) window.__parked.push(window.pendrel.invoke('probe_park'));
    return 1;)");
  wait_until([] { return PARKED_REPLIES.size() == 40; }, 5000);
  for (size_t i = 0; i < PARKED_REPLIES.size(); ++i) {
    PARKED_REPLIES[i](nlohmann::json(i < 20 ? "old page" : "new page"));
  }
  report("replies_after_reload",
         run_js(main, "return [...new Set(await Promise.all(window.__parked))]"));
  destroy_main();
}

// The download dialog's heading in the page's own font stack and in each font the program
// depends on (a font this machine lacks falls back to the stack): its lines and its width on one
// line against the room in the dialog.
void dialog_heading_scenario() {
  auto& main = *find_window("main");
  page_ready(main);
  wait_until(
      [&] { return run_js(main, "return document.querySelector('dialog') !== null") == "true"; });
  report("heading", run_js(main, R"(
    const dialog = document.querySelector('dialog');
    dialog.showModal();
    const heading = dialog.querySelector('h2');
    const measure = () => {
      const range = document.createRange();
      range.selectNodeContents(heading);
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      heading.style.whiteSpace = 'nowrap';
      const width = Math.ceil(range.getBoundingClientRect().width);
      heading.style.whiteSpace = '';
      return {lines, fits: width <= heading.clientWidth, width};
    };
    const result = {'page fonts': measure()};
    for (const family of ['DejaVu Sans', 'Noto Sans CJK SC']) {
      heading.style.fontFamily = '"' + family + '", sans-serif';
      result[family] = measure();
    }
    heading.style.fontFamily = '';
    dialog.close();
    return result;)"));
  destroy_main();
}

bool session_running();

// A key press and release as the keyboard would bring them to the window.
void press_key(ShellWindow& window, guint keyval, guint state = 0) {
  GdkDisplay* display = gdk_display_get_default();
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window =
      GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(gtk_window_of(window)))));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = state;
  event->key.keyval = keyval;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                        &count)) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
    g_free(keys);
  }
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  event->type = GDK_KEY_RELEASE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// A wheel turn over the middle of the web view with Ctrl held.
void control_wheel(ShellWindow& window, GdkScrollDirection direction) {
  GtkWidget* view = GTK_WIDGET(web_view_of(window));
  GdkEvent* event = gdk_event_new(GDK_SCROLL);
  event->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
  event->scroll.send_event = TRUE;
  event->scroll.time = GDK_CURRENT_TIME;
  event->scroll.x = gtk_widget_get_allocated_width(view) / 2.0;
  event->scroll.y = gtk_widget_get_allocated_height(view) / 2.0;
  event->scroll.state = GDK_CONTROL_MASK;
  event->scroll.direction = direction;
  gdk_event_set_device(
      event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

std::string zoom_of(ShellWindow& window) {
  return std::to_string(webkit_web_view_get_zoom_level(web_view_of(window))) + " " +
         run_js(window, "return [window.innerWidth, window.visualViewport.scale]");
}

// Waits for the page that a reload brings: the mark set in the old one is gone.
bool reloaded(ShellWindow& window) {
  return wait_until([&] { return run_js(window, "return window.__mark === undefined") == "true"; },
                    10000) &&
         page_ready(window);
}

// Zoom keys and Ctrl with the wheel reach the page and zoom nothing; F5 and Ctrl+R reload it.
// A reload during a session shows the idle page while the native session runs on, and the old
// page's channel delivers nothing to the new one.
void keys_scenario() {
  auto& main = *find_window("main");
  page_ready(main);
  gtk_window_present(gtk_window_of(main));
  gtk_widget_grab_focus(GTK_WIDGET(web_view_of(main)));
  std::string before = zoom_of(main);
  run_js(main, R"(
    window.__seen = [];
    document.addEventListener('keydown', (e) => { if (e.ctrlKey) window.__seen.push(e.key); });
    document.addEventListener('wheel', (e) => { if (e.ctrlKey) window.__seen.push('wheel'); });
    return 1;)");
  for (guint key : {GDK_KEY_plus, GDK_KEY_equal, GDK_KEY_minus, GDK_KEY_0, GDK_KEY_KP_Add,
                    GDK_KEY_KP_Subtract, GDK_KEY_KP_0}) {
    press_key(main, key, GDK_CONTROL_MASK);
  }
  control_wheel(main, GDK_SCROLL_UP);
  control_wheel(main, GDK_SCROLL_DOWN);
  wait_until([&] { return run_js(main, "return window.__seen.length") == "9"; }, 5000);
  wait_until([] { return false; }, 300);
  report("zoom_keys_seen", run_js(main, "return window.__seen.sort()"));
  report("zoom_unchanged", zoom_of(main) == before ? "1" : before + " / " + zoom_of(main));

  run_js(main, "document.querySelector('nav > button:not(.cc)').click(); return 1;");
  const char* state =
      "return [document.querySelector('nav small').textContent, "
      "document.querySelector('nav > button:not(.cc)').textContent]";
  wait_until([&] { return run_js(main, state) == R"(["Listening","Stop"])"; });
  report("running", run_js(main, state));
  run_js(main, "window.__mark = 1; return 1;");
  press_key(main, GDK_KEY_F5);
  report("f5_reloaded", reloaded(main) ? "1" : "0");
  report("after_reload", run_js(main, state));
  report("session_after_reload", session_running() ? "1" : "0");
  // The new page's first channel has the number the old page's output channel had.
  run_js(main, "window.__got = []; window.pendrel.channel((m) => window.__got.push(m)); return 1;");
  CaptionRow hello;
  hello.id = 1;
  hello.text = "hello";
  {
    SessionLock lock;
    if (lock.session()) publish_row(*lock.session(), 0, hello, std::nullopt);
  }
  wait_until([] { return false; }, 300);
  report("old_channel_delivered", run_js(main, "return window.__got"));

  run_js(main, "window.__mark = 1; return 1;");
  press_key(main, GDK_KEY_r, GDK_CONTROL_MASK);
  report("ctrl_r_reloaded", reloaded(main) ? "1" : "0");
  destroy_main();
}

std::string origin_of(ShellWindow& window) {
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(gtk_window_of(window))), &x, &y);
  return std::to_string(x) + "," + std::to_string(y);
}

void pointer(const std::string& args) {
  std::string command = "xdotool " + args;
  if (std::system(command.c_str()) != 0) report("xdotool_failed", args);
}

// Presses on a caption box and moves the pointer; then double-clicks it. Needs a display of
// its own, since the pointer is the display's.
void pointer_drag_scenario() {
  auto& cc = *OVERLAY_WINDOW.load();
  page_ready(cc);
  CaptionRow hello;
  hello.text = "hello";
  ui::refresh_overlay({hello, std::nullopt});
  wait_until([&] { return origin_of(cc) != "0,0"; }, 3000);
  std::string box = run_js(cc, R"(
    const r = document.getElementById('system').getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];)");
  auto centre = nlohmann::json::parse(box, nullptr, false);
  if (!centre.is_array()) return report("box", box);
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(gtk_window_of(cc))), &x, &y);
  x += centre[0].get<int>();
  y += centre[1].get<int>();
  std::string before = origin_of(cc);
  report("before", before);
  // The page has seen the press once its own listener, registered after the bridge's, has.
  run_js(cc,
         "document.addEventListener('mousedown', () => { window.__presses = "
         "(window.__presses || 0) + 1; }); return 1");
  auto pressed = [&](int count) {
    return wait_until(
        [&] { return run_js(cc, "return window.__presses") == std::to_string(count); });
  };
  pointer("mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
  pressed(1);
  wait_until([] { return false; }, 200);  // for the window manager to take the pointer
  pointer("mousemove " + std::to_string(x - 50) + " " + std::to_string(y - 60));
  pointer("mousemove " + std::to_string(x - 100) + " " + std::to_string(y - 120));
  pointer("mouseup 1");
  wait_until([&] { return origin_of(cc) != before; }, 5000);
  wait_until([] { return false; }, 200);
  report("after_drag", origin_of(cc));
  pointer("click --repeat 2 --delay 80 1");
  pressed(3);
  wait_until([] { return false; }, 300);
  report("after_double_click", origin_of(cc));
  report("size_after_double_click", size_of(cc));
  destroy_main();
}

// Leaves both windows up with a caption showing, for a look or a screenshot.
void show_scenario() {
  page_ready(*find_window("main"));
  page_ready(*OVERLAY_WINDOW.load());
  CaptionRow computer;
  computer.text = "The train to London leaves tomorrow morning.";
  computer.translation = "开往伦敦的火车明天早上出发。";
  CaptionRow mic;
  mic.text = "Can you hear me now?";
  ui::refresh_overlay({computer, mic});
  report("showing", "1");
}

bool session_running() {
  SessionLock lock;
  return lock.session().has_value();
}

void (*SCENARIO)() = nullptr;

const std::map<std::string, void (*)()> SCENARIOS = {
    {"window", window_scenario},
    {"origin", origin_scenario},
    {"drag", drag_scenario},
    {"overlay", overlay_scenario},
    {"session-exit", session_exit_scenario},
    {"bridge", bridge_scenario},
    {"show", show_scenario},
    {"early", early_scenario},
    {"reload", reload_scenario},
    {"pointer-drag", pointer_drag_scenario},
    {"keys", keys_scenario},
    {"dialog-heading", dialog_heading_scenario},
};

}  // namespace

int main(int argc, char** argv) {
  std::string scenario = argc > 1 ? argv[1] : "";
  wire_core_hooks();
  CoreHooks& hooks = core_hooks();
  hooks.models_dir = [] {
    return Result<std::filesystem::path>(std::filesystem::temp_directory_path());
  };
  hooks.caption_worker_thread = [](uint64_t, std::filesystem::path, std::filesystem::path) {};
  hooks.models_installed = [] { return Result<bool>(true); };

  ShellHooks shell = program_hooks();
  if (scenario == "setup-error") {
    shell.setup = [] { return Status(Error{"probe failure"}); };
    run_windowed(std::move(shell));
  }
  auto body = SCENARIOS.find(scenario);
  if (body == SCENARIOS.end()) {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  shell.command_handler = bridge_command;
  SCENARIO = body->second;
  shell.setup = [real = shell.setup, early = scenario == "early"] {
    Status status = real();
    if (status && early) early_refresh();
    // After start-up has finished, as a user would come.
    auto run = [](gpointer) -> gboolean {
      SCENARIO();
      return G_SOURCE_REMOVE;
    };
    if (status) g_idle_add(run, nullptr);
    return status;
  };
  shell.window_listeners.push_back([](std::string_view label, WindowEvent event) {
    if (label != "main" || event != WindowEvent::Destroyed) return;
    report("cancel_requested", CANCEL_REQUESTED.load() ? "1" : "0");
    report("session_running", session_running() ? "1" : "0");
    ShellWindow* cc = OVERLAY_WINDOW.load();
    report("cc_visible_at_exit",
           cc && gtk_widget_get_visible(GTK_WIDGET(gtk_window_of(*cc))) ? "1" : "0");
  });
  run_windowed(std::move(shell));
}
