// The desktop shell over GTK 3 and WebKitGTK: embedded pages on the "pendrel" scheme, the page
// bridge through a script message handler, answered like channel messages by evaluating script,
// and windows built from settings.
#include "platform/shell.h"

#include <epoxy/gl.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "core/fatal.h"
#include "platform/linux/shell_bridge.h"
#include "platform/linux/shell_gtk.h"
#include "platform/linux/shell_keys.h"
#include "platform/paths.h"
#include "platform/shell_pages.h"

using nlohmann::json;

namespace {

// Runs a GTK main loop whose windows each hold a web view fed with embedded pages. run_application
// fills the shared SHELL state and enters the loop, where first_turn builds the configured windows
// and then calls the setup hook. Page calls arrive in on_script_message, pass through
// invoke_command and come back through answer, while channel messages and replies both leave
// through deliver. Each window's PageLink ties this together: it holds scripts until the page
// reports ready and drops those bound to an earlier document. GTK and WebKit objects belong to the
// main thread, so other threads hand over closures.
constexpr const char* SCHEME = "pendrel";
constexpr std::string_view ORIGIN = "pendrel://localhost";
constexpr std::string_view CHANNEL_PREFIX = "pendrel-channel:";
constexpr const char* MESSAGE_HANDLER = "pendrel";
constexpr guint WORKER_THREADS = 4;
// Below every page's footprint, so that each web process releases memory and collects its
// garbage at every memory poll. The process is never killed for it (no kill threshold). The
// caption window gains about 1 MiB between two polls; each poll costs the main page's web
// process a full collection.
constexpr guint WEB_PROCESS_MEMORY_LIMIT_MIB = 16;
constexpr double WEB_PROCESS_MEMORY_POLL_S = 120;

bool is_own_uri(const char* uri) {
  return uri && std::string_view(uri).starts_with(std::string(ORIGIN) + "/");
}

// Holds the default id, which matches no running thread, until run_application stores the real
// one. Until then on_main_thread is false and tasks are queued.
std::atomic<std::thread::id> MAIN_THREAD{};

bool on_main_thread() { return std::this_thread::get_id() == MAIN_THREAD.load(); }

// Always queued, also from the main thread, so that messages keep the order of their sending.
void post_to_main_thread(std::function<void()> task) {
  // GLib takes a plain pointer, so the closure moves to the heap. The destroy callback deletes it
  // when the source is removed, which also covers a task that never ran.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Keeps the source from firing again; each posted task runs once.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A web view's document as channels and scripts reach it. Main thread only, except `document`,
// which counts the documents that reported ready and is read where channels are resolved.
struct PageLink {
  // Cleared by on_destroy. Channels and queued closures may hold the link longer than the window
  // lives, and this null turns their deliveries into no-ops.
  WebKitWebView* view = nullptr;
  // Set by page_ready and cleared when a load starts, so scripts sent between two pages wait for
  // the new one.
  bool ready = false;
  // Stays 0 until the first page reports ready, then grows by one per ready document.
  std::atomic<uint64_t> document{0};
  // Scripts held back until the page is ready; a document number binds one to its document.
  std::vector<std::pair<std::optional<uint64_t>, std::string>> pending;
};

// Runs a script now, holds it or drops it. An empty document number means whichever document is
// current; a given number must equal the link's counter.
void deliver(PageLink& link, std::optional<uint64_t> document, std::string script) {
  // A channel resolved in document 3 still carries 3 after a reload has raised the counter to 4,
  // so its late messages end here and cannot reach the new page.
  if (!link.view || (document && *document != link.document.load())) return;
  if (!link.ready) {
    link.pending.emplace_back(document, std::move(script));
    return;
  }
  // The length is passed explicitly, so the text needs no terminator. No callback is given, so a
  // script's result or exception is not reported back.
  webkit_web_view_evaluate_javascript(link.view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The counter must rise before the held scripts are replayed. With {3, a} and {none, b} waiting,
// it goes from 3 to 4, deliver then drops a and runs b.
void page_ready(PageLink& link) {
  link.document.fetch_add(1);
  // Must precede the loop below, or deliver would put every script back into the queue.
  link.ready = true;
  // The queue is emptied into a local first, so the loop does not walk a vector that deliver could
  // append to.
  auto pending = std::move(link.pending);
  link.pending.clear();
  for (auto& [document, script] : pending) deliver(link, document, std::move(script));
}

// A text as a script's string literal.
std::string script_string(std::string text) {
  // Dumping a string as JSON adds the quotes and escapes: the text {"a":1} becomes "{\"a\":1}".
  // Invalid UTF-8 is replaced by U+FFFD, where the default handler would throw.
  return json(std::move(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A page's callback as the application sees it. It shares the link rather than pointing at the
// window, so it may outlive both the page and the window, and its document number stays the one it
// was resolved with.
class PageChannel : public MessageChannel {
 public:
  PageChannel(std::shared_ptr<PageLink> link, uint64_t document, uint64_t id)
      : link_(std::move(link)), document_(document), id_(id) {}

  // May be called from any thread, as it only builds text and queues a closure. Success means
  // queued: a message for a page that has gone is dropped later without an error.
  Status send(std::string json_body) override {
    std::string script = "window.__pendrelDeliver(" + std::to_string(id_) + "," +
                         script_string(std::move(json_body)) + ")";
    // The closure owns copies of the link and number, so the channel itself may be destroyed
    // before the task runs.
    post_to_main_thread([link = link_, document = document_, script = std::move(script)]() mutable {
      deliver(*link, document, std::move(script));
    });
    return {};
  }

 private:
  std::shared_ptr<PageLink> link_;
  uint64_t document_;
  uint64_t id_;
};

// Turns "pendrel-channel:42" into a channel with id 42, bound to the document that is current at
// this moment. An empty number, a non-digit or a wrong prefix gives an error.
Result<ChannelHandle> resolve_channel(const std::shared_ptr<PageLink>& link,
                                      const std::string& reference) {
  std::string_view text = reference;
  uint64_t id = 0;
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64 (about 1.8e19), so an
  // accepted id cannot overflow. Twenty digits could.
  bool digits = text.starts_with(CHANNEL_PREFIX) && text.size() > CHANNEL_PREFIX.size() &&
                text.size() - CHANNEL_PREFIX.size() <= 19;
  // The start is clamped because substr throws when it lies past the end, as it would for a text
  // shorter than the prefix.
  for (char c : text.substr(std::min(text.size(), CHANNEL_PREFIX.size()))) {
    digits = digits && c >= '0' && c <= '9';
    // For a non-digit this yields a meaningless number, but the arithmetic is unsigned and the
    // value is discarded below.
    id = id * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!digits) return Error{"invalid channel reference `" + reference + "`"};
  return ChannelHandle(std::make_shared<PageChannel>(link, link->document.load(), id));
}

// One call's answer, bound to the document that made the call. It reaches the page the way
// channel messages do, so a message sent after a reply never overtakes it.
struct PendingReply {
  std::shared_ptr<PageLink> link;
  uint64_t document = 0;
  // The number the page gave its call; it is sent back so that the page can match the reply.
  uint64_t call = 0;
  // Shared by all holders of the reply, so the first answer wins and later ones are ignored.
  bool answered = false;
};

// Main thread only.
void answer(PendingReply& pending, const Result<json>& result) {
  if (pending.answered) return;
  pending.answered = true;
  // A success carries JSON text, a failure the bare error message. Both then travel as one string
  // literal.
  std::string body =
      result ? result->dump(-1, ' ', false, json::error_handler_t::replace) : result.error();
  // The second argument says whether the call failed: call 7 failing with "no" gives
  // window.__pendrelReply(7,true,"no"), and a null result gives
  // window.__pendrelReply(7,false,"null").
  deliver(*pending.link, pending.document,
          "window.__pendrelReply(" + std::to_string(pending.call) + "," +
              (result ? "false," : "true,") + script_string(std::move(body)) + ")");
}

// The pool's thread function. It takes ownership of the heap closure pushed by run_task and frees
// it on return. A FatalError is turned into a process exit here, since it must not unwind into
// GLib's C code.
void run_pool_task(gpointer data, gpointer) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  try {
    (*task)();
  } catch (const FatalError& failure) {
    exit_fatally(std::string("a background task failed: ") + failure.what());
  }
}

struct ShellState {
  ShellHooks hooks;
  AppContext context;
  WebKitWebContext* web_context = nullptr;
  // Compositing through a software renderer costs far more than drawing without it.
  bool software_gl = false;
  // Null until startup is nearly done; exit_application uses this to tell whether there is a loop
  // to quit.
  GMainLoop* loop = nullptr;
  GThreadPool* pool = nullptr;
  // Entries stay after their widget is destroyed, so ShellWindow pointers held by signals and
  // callers remain valid. Each is allocated separately, so growth of the vector does not move it.
  std::vector<std::unique_ptr<ShellWindow>> windows;
  int exit_code = 0;
  // Set by exit_application to silence window events while the application ends.
  bool ending = false;
};

// Set once by run_application; the process ends before it could be released.
ShellState* SHELL = nullptr;

}  // namespace

// One labelled window with its web view, link and command access. Signal handlers keep its address
// as their data, which is why it cannot be copied.
class ShellWindow {
 public:
  explicit ShellWindow(std::string label) : label(std::move(label)) {}
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;
  ~ShellWindow() {
    // Destroying the widget runs on_destroy, which still uses the link and label; they are alive
    // here because members are released after the destructor body.
    if (widget) gtk_widget_destroy(widget);
  }

  std::string label;
  GtkWidget* widget = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  // Shared with channels, replies and queued closures, which can outlast the window.
  std::shared_ptr<PageLink> link = std::make_shared<PageLink>();
  CommandShell commands;
  FindBar find;
  // The web view's last button press, which a drag request continues.
  std::optional<GdkEventButton> last_press;
  // The geometry of the previous configure event, which lets on_configure tell a move from a
  // resize.
  WindowRect last_geometry;
};

GtkWindow* gtk_window_of(ShellWindow& window) {
  return window.widget ? GTK_WINDOW(window.widget) : nullptr;
}

WebKitWebView* web_view_of(ShellWindow& window) { return window.view; }

bool is_software_renderer(std::string_view renderer) {
  // "llvmpipe (LLVM 15.0.6, 256 bits)"; a GPU driver may name LLVM too, but never llvmpipe.
  for (std::string_view name : {"llvmpipe", "softpipe", "Software Rasterizer", "SWR"}) {
    // A substring match, because drivers add versions and bit widths to the name.
    if (renderer.find(name) != renderer.npos) return true;
  }
  // An empty name stands for no usable answer from OpenGL and is treated as software.
  return renderer.empty();
}

namespace {

// Calls the listeners one after another in their stored order, on the thread that raised the
// event.
void emit_window_event(const ShellWindow& window, WindowEvent event) {
  if (SHELL->ending) return;
  for (const auto& listener : SHELL->hooks.window_listeners) listener(window.label, event);
}

// Hands the move to the window manager as a continuation of the stored press. Without a press
// there is nothing to continue, and the request is silently ignored.
void start_drag(ShellWindow& window) {
  if (!window.widget || !window.last_press) return;
  GdkWindow* native = gtk_widget_get_window(window.widget);
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  GdkModifierType buttons{};
  // Asks for the buttons held right now; the stored press only tells what was down earlier.
  gdk_window_get_device_position(native, pointer, nullptr, nullptr, &buttons);
  // A press that already ended would start a drag that sticks to the pointer.
  if (!(buttons & GDK_BUTTON1_MASK)) return;
  const GdkEventButton& press = *window.last_press;
  // The button, root coordinates and time must be those of the original press, as the window
  // manager uses them to take over the pointer.
  gtk_window_begin_move_drag(GTK_WINDOW(window.widget), static_cast<gint>(press.button),
                             static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                             press.time);
}

void toggle_maximize(ShellWindow& window) {
  if (!window.widget) return;
  if (gtk_window_is_maximized(GTK_WINDOW(window.widget))) {
    gtk_window_unmaximize(GTK_WINDOW(window.widget));
  } else {
    gtk_window_maximize(GTK_WINDOW(window.widget));
  }
}

// Checks the permission before acting. The caller must pass one of the two shell commands, because
// anything other than the drag command falls into the maximize branch.
Result<json> run_shell_command(ShellWindow& window, std::string_view command, bool own_page) {
  if (!shell_command_allowed(SHELL->context.permissions, command, window.label, own_page)) {
    return Error{std::string(command) + " not allowed on window \"" + window.label + "\""};
  }
  if (command == START_DRAG_COMMAND) {
    start_drag(window);
  } else {
    toggle_maximize(window);
  }
  return json(nullptr);
}

// Every path out of here either answers the call or leaves the answer to the command handler. The
// shell's two commands are decided by permissions, even for a foreign page; all others require an
// application page.
void invoke_command(ShellWindow& window, const json& message,
                    const std::shared_ptr<PendingReply>& pending, bool own_page) {
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    answer(*pending, Error{"malformed command call"});
    return;
  }
  std::string name = command->get<std::string>();
  if (name == START_DRAG_COMMAND || name == TOGGLE_MAXIMIZE_COMMAND) {
    answer(*pending, run_shell_command(window, name, own_page));
    return;
  }
  if (!own_page) {
    answer(*pending, Error{"Command " + name + " not allowed from this page"});
    return;
  }
  // A call without "args" reaches the handler as an empty object.
  auto args = message.find("args");
  CommandCall call{
      name, args == message.end() ? json::object() : *args, [pending](Result<json> result) {
        // The handler may finish on a worker thread, while answer touches the link and web view,
        // so the result is moved to the main thread.
        run_on_main_thread([pending, result = std::move(result)] { answer(*pending, result); });
      }};
  // False means that no command has this name. Should the handler have answered already, this
  // second answer has no effect.
  if (!SHELL->hooks.command_handler(std::move(call), window.commands)) {
    answer(*pending, Error{"Command " + name + " not found"});
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                           gpointer data) {
  auto& window = *static_cast<ShellWindow*>(data);
  // Judged by the view's address at the time the message arrives.
  bool own_page = window.view && is_own_uri(webkit_web_view_get_uri(window.view));
  char* text = jsc_value_to_json(value, 0);
  // Undefined converts to no text at all, hence the "null" fallback. With exceptions off, broken
  // JSON gives a discarded value, which is not an object and so has no kind.
  json message = json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  std::string kind = message.is_object() ? message.value("kind", "") : "";
  if (kind == "ready") {
    // Only an application page may advance the document counter and release held scripts.
    if (own_page) page_ready(*window.link);
    return TRUE;
  }
  auto call = message.is_object() ? message.find("call") : message.end();
  // Without a call number there is nothing to answer; WebKit's own reply resolves undefined.
  if (kind != "invoke" || call == message.end() || !call->is_number_unsigned()) return TRUE;
  // Captures the document number now, so a reply that arrives after a reload is dropped by
  // deliver.
  auto pending = std::make_shared<PendingReply>(
      PendingReply{window.link, window.link->document.load(), call->get<uint64_t>()});
  try {
    // A FatalError is caught around this call because it must not unwind through the C signal code
    // that called the handler.
    invoke_command(window, message, pending, own_page);
  } catch (const FatalError& failure) {
    exit_fatally(failure.what());
  }
  return TRUE;
}

// Keeps the view on application pages. TRUE means the decision was made here; FALSE leaves it to
// WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Requests for a new window are refused whatever their address, application pages included.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (is_own_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void serve_request(WebKitURISchemeRequest* request, gpointer) {
  // Starts as an error, so a request for another host under the scheme takes the same not-found
  // path as a missing page.
  Result<PageResponse> response = Error{"not an application page"};
  if (is_own_uri(webkit_uri_scheme_request_get_uri(request))) {
    response = serve_page(SHELL->context.pages, SHELL->context.content_security_policy,
                          webkit_uri_scheme_request_get_path(request));
  }
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // g_bytes_new copies the body, so the stream does not depend on the lifetime of the response.
  GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response->body.size()));
  webkit_uri_scheme_response_set_status(answer, 200, "OK");
  webkit_uri_scheme_response_set_content_type(answer, response->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (response->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                response->content_security_policy->c_str());
  }
  // This call takes ownership of the headers, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Returning FALSE lets GTK go on to destroy the window, so listeners are told of the close but
// cannot stop it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(*static_cast<ShellWindow*>(data), WindowEvent::CloseRequested);
  return FALSE;
}

// The pointers are cleared before the event goes out, so a listener that looks up the label finds
// nothing and may create a new window with it.
void on_destroy(GtkWidget*, gpointer data) {
  auto& window = *static_cast<ShellWindow*>(data);
  window.widget = nullptr;
  window.view = nullptr;
  window.link->view = nullptr;
  emit_window_event(window, WindowEvent::Destroyed);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto& window = *static_cast<ShellWindow*>(data);
  WindowRect now{event->x, event->y, event->width, event->height};
  // The new geometry is stored before the listeners run. Going from 100,50 at 800x600 to 120,50 at
  // the same size emits Moved alone; an unchanged event emits nothing.
  WindowRect before = std::exchange(window.last_geometry, now);
  if (now.x != before.x || now.y != before.y) emit_window_event(window, WindowEvent::Moved);
  if (now.width != before.width || now.height != before.height) {
    emit_window_event(window, WindowEvent::Resized);
  }
  return FALSE;
}

// Fires both on gaining and on losing focus; the event does not say which.
void on_active_changed(GObject*, GParamSpec*, gpointer data) {
  emit_window_event(*static_cast<ShellWindow*>(data), WindowEvent::FocusChanged);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // From here until the new page reports ready, deliver holds scripts back.
  if (event == WEBKIT_LOAD_STARTED) static_cast<PageLink*>(data)->ready = false;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  // The event is copied because GTK owns it and may free it after the handler. FALSE passes the
  // press on to the page.
  static_cast<ShellWindow*>(data)->last_press = *event;
  return FALSE;
}

// Needs the widget and view to exist. It runs before the first load and show, so their signals are
// not missed.
void connect_signals(ShellWindow& window) {
  g_signal_connect(window.widget, "delete-event", G_CALLBACK(on_delete), &window);
  g_signal_connect(window.widget, "destroy", G_CALLBACK(on_destroy), &window);
  g_signal_connect(window.widget, "configure-event", G_CALLBACK(on_configure), &window);
  g_signal_connect(window.widget, "notify::is-active", G_CALLBACK(on_active_changed), &window);
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), window.link.get());
  g_signal_connect(window.view, "button-press-event", G_CALLBACK(on_button_press), &window);
}

WebKitWebView* new_web_view(ShellWindow& window) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string own_pages = std::string(ORIGIN) + "/*";
  // Limits the bridge to application pages; together with the top-frame flag, embedded frames do
  // not receive it. The array must end in null.
  const gchar* allow_list[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* bridge =
      webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, MESSAGE_HANDLER,
                                                                         nullptr);
  // The part after "::" must match MESSAGE_HANDLER, or messages from the page would not reach the
  // handler.
  g_signal_connect(content, "script-message-with-reply-received::pendrel",
                   G_CALLBACK(on_script_message), &window);

  // Inspector and automation stay off in every build.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-javascript", TRUE,
      "javascript-can-open-windows-automatically", FALSE, nullptr);
  if (SHELL->software_gl) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The context and content manager can be set only at construction, hence g_object_new with
  // properties.
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", SHELL->web_context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  // The view holds its own references, so the local ones are given up.
  g_object_unref(settings);
  g_object_unref(content);
  return view;
}

// Whether OpenGL here is a software renderer, or there is none at all.
bool software_gl_only() {
  // A GL context needs a native window. This popup is realized but not shown, so nothing appears
  // on screen.
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_widget_realize(probe);
  GError* error = nullptr;
  GdkGLContext* gl = gdk_window_create_gl_context(gtk_widget_get_window(probe), &error);
  // Remains true if the context cannot be created or realized, which covers a machine without
  // OpenGL.
  bool software = true;
  if (gl && gdk_gl_context_realize(gl, &error)) {
    gdk_gl_context_make_current(gl);
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    // glGetString may return null; the empty name makes that count as software.
    software = is_software_renderer(renderer ? renderer : "");
    gdk_gl_context_clear_current();
  }
  if (error) g_error_free(error);
  if (gl) g_object_unref(gl);
  gtk_widget_destroy(probe);
  return software;
}

// Runs before the window is realized, which the choice of visual below depends on.
void apply_settings(GtkWindow* window, const WindowSettings& settings) {
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, settings.size.width, settings.size.height);
  if (settings.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = settings.min_size->width;
    geometry.min_height = settings.min_size->height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, settings.resizable);
  gtk_window_set_decorated(window, settings.decorations);
  gtk_window_set_keep_above(window, settings.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, settings.skip_taskbar);
  gtk_window_set_accept_focus(window, settings.focusable);
  // A window that cannot take focus must not ask for it when it appears, whatever the setting
  // says.
  gtk_window_set_focus_on_map(window, settings.focusable && settings.focused);
  if (settings.transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window)));
    // Without an RGBA visual the window keeps its default one, and creation still succeeds.
    if (visual) gtk_widget_set_visual(GTK_WIDGET(window), visual);
    // Stops GTK from painting its theme background over the transparent area.
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  }
}

// Stops at the first failure. Windows already made are left alone, as first_turn ends the process
// on an error.
Status create_configured_windows() {
  for (const auto& settings : SHELL->context.windows) {
    auto window = create_window(settings);
    if (!window) return Error{"failed to create window " + settings.label + ": " + window.error()};
  }
  return {};
}

// Runs inside the loop, so the setup hook can already use exit_application. The windows come first
// so that the hook can find them. A missing hook counts as success.
gboolean first_turn(gpointer) {
  if (auto windows = create_configured_windows(); !windows) {
    exit_fatally("Failed to setup app: " + windows.error());
  }
  Status setup = SHELL->hooks.setup ? SHELL->hooks.setup() : Status{};
  if (!setup) {
    exit_fatally("Failed to setup app: error encountered during setup hook: " + setup.error());
  }
  return G_SOURCE_REMOVE;
}

void use_default_icon() {
  gtk_window_set_default_icon_name(SHELL->context.icon_name.c_str());
  // Beside the executable for a program that runs from its build folder.
  if (auto folder = resource_dir()) {
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(),
                                      (*folder / "icons").string().c_str());
  }
}

}  // namespace

// Returns only when startup fails; after a successful start the process ends here with the stored
// exit code.
Error run_application(ShellHooks hooks, AppContext context) {
  if (SHELL) return Error{"the application is already running"};
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return Error{std::string("cannot open display: ") + (display ? display : "")};
  }
  MAIN_THREAD.store(std::this_thread::get_id());
  // These names are read before the context is moved into SHELL below.
  g_set_prgname(context.icon_name.c_str());
  g_set_application_name(context.product_name.c_str());

  SHELL = new ShellState;
  SHELL->hooks = std::move(hooks);
  SHELL->context = std::move(context);
  GError* error = nullptr;
  // At most four tasks run at once and further ones wait in the pool's queue, so long blocking
  // tasks delay the others.
  SHELL->pool = g_thread_pool_new(run_pool_task, nullptr, WORKER_THREADS, FALSE, &error);
  if (!SHELL->pool) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return Error{"cannot start the worker pool: " + text};
  }
  // The engine collects the garbage of evaluated scripts (the caption window's updates) only
  // under memory pressure; the default limit (the machine's memory) lets it grow for hours.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, WEB_PROCESS_MEMORY_LIMIT_MIB);
  webkit_memory_pressure_settings_set_poll_interval(memory, WEB_PROCESS_MEMORY_POLL_S);
  SHELL->web_context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  // Must come before the first window, whose page loads through this scheme.
  webkit_web_context_register_uri_scheme(SHELL->web_context, SCHEME, serve_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(SHELL->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
  // Needs GTK initialized and must precede window creation, because new_web_view reads the result.
  SHELL->software_gl = software_gl_only();
  use_default_icon();

  SHELL->loop = g_main_loop_new(nullptr, FALSE);
  // High priority puts this ahead of tasks already queued at idle priority, so they find the
  // configured windows in place.
  g_idle_add_full(G_PRIORITY_HIGH, first_turn, nullptr, nullptr);
  g_main_loop_run(SHELL->loop);
  // Capture, recognition and download threads end with the process; nothing waits for them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(SHELL->exit_code);
}

// Main thread only. The returned pointer is owned by SHELL and must not be deleted by the caller.
Result<ShellWindow*> create_window(const WindowSettings& settings) {
  if (!SHELL) return Error{"the shell is not running"};
  // Only living windows count, so the label of a destroyed one may be used again.
  if (find_window(settings.label)) return Error{"a window labelled " + settings.label + " exists"};
  auto& window = *SHELL->windows.emplace_back(std::make_unique<ShellWindow>(settings.label));
  window.widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_settings(GTK_WINDOW(window.widget), settings);
  window.view = new_web_view(window);
  window.link->view = window.view;
  // The resolver captures the link instead of the window, so a kept copy of it does not depend on
  // the window.
  auto link = window.link;
  window.commands.resolve_channel = [link](const std::string& reference) {
    return resolve_channel(link, reference);
  };
  window.commands.run_task = [pool = SHELL->pool](std::function<void()> task) {
    // The heap copy is freed by run_pool_task after it runs.
    g_thread_pool_push(pool, new std::function<void()>(std::move(task)), nullptr);
  };
  // The web view paints its own background, so a transparent window needs this as well as the
  // settings on the window itself.
  if (settings.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(window.view, &clear);
  }
  if (!settings.resizable) {
    // GTK sizes a non-resizable window from its content's request and not from the default size,
    // so the size has to be requested here.
    gtk_widget_set_size_request(GTK_WIDGET(window.view), settings.size.width, settings.size.height);
  }
  connect_signals(window);
  gtk_container_add(GTK_CONTAINER(window.widget),
                    attach_browser_keys(GTK_WINDOW(window.widget), window.view, window.find));
  webkit_web_view_load_uri(window.view, (std::string(ORIGIN) + "/" + settings.page).c_str());
  if (settings.visible) gtk_widget_show(window.widget);
  return &window;
}

// Skips destroyed windows, which stay in the list with a null widget, and finds nothing before the
// shell runs.
ShellWindow* find_window(std::string_view label) {
  if (!SHELL) return nullptr;
  for (auto& window : SHELL->windows) {
    if (window->label == label && window->widget) return window.get();
  }
  return nullptr;
}

std::string_view window_label(const ShellWindow& window) { return window.label; }

namespace {

// Realizing creates the native window without showing it, so size, monitor and scale can be asked
// for while the window is still hidden.
Result<GdkWindow*> realized(ShellWindow& window) {
  if (!window.widget) return Error{"the window " + window.label + " is gone"};
  gtk_widget_realize(window.widget);
  GdkWindow* native = gtk_widget_get_window(window.widget);
  if (!native) return Error{"the window " + window.label + " has no native window"};
  return native;
}

}  // namespace

Result<std::optional<WindowRect>> window_monitor_work_area(ShellWindow& window) {
  auto native = realized(window);
  if (!native) return Error{native.error()};
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(*native), *native);
  // An unknown monitor is an empty value, not an error.
  if (!monitor) return std::optional<WindowRect>();
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // GDK reports logical units and callers get device pixels: at scale 2, an area of 1920x1040
  // becomes 3840x2080.
  int scale = gdk_monitor_get_scale_factor(monitor);
  return std::optional<WindowRect>(
      WindowRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale});
}

Result<WindowSize> window_outer_size(ShellWindow& window) {
  auto native = realized(window);
  if (!native) return Error{native.error()};
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window.widget), &width, &height);
  // Frame extents include the window manager's decorations. While the window is hidden, the plain
  // GTK size is used instead.
  if (gdk_window_is_visible(*native)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(*native, &frame);
    width = frame.width;
    height = frame.height;
  }
  int scale = gdk_window_get_scale_factor(*native);
  return WindowSize{width * scale, height * scale};
}

Status set_window_position(ShellWindow& window, WindowPoint position) {
  auto native = realized(window);
  if (!native) return Error{native.error()};
  // The reverse of the scaling in the size queries. The division is integral, so at scale 2
  // position 301 becomes 150.
  int scale = gdk_window_get_scale_factor(*native);
  gtk_window_move(GTK_WINDOW(window.widget), position.x / scale, position.y / scale);
  return {};
}

Status show_window(ShellWindow& window) {
  if (!window.widget) return Error{"the window " + window.label + " is gone"};
  gtk_widget_show(window.widget);
  return {};
}

Status hide_window(ShellWindow& window) {
  if (!window.widget) return Error{"the window " + window.label + " is gone"};
  gtk_widget_hide(window.widget);
  return {};
}

Result<bool> window_visible(ShellWindow& window) {
  if (!window.widget) return Error{"the window " + window.label + " is gone"};
  // Tells whether the widget is set to be shown; a minimized or covered window still counts as
  // visible.
  return static_cast<bool>(gtk_widget_get_visible(window.widget));
}

Status evaluate_script(ShellWindow& window, std::string script) {
  if (!window.view) return Error{"the window " + window.label + " is gone"};
  // Carries no document number, so a script sent during a load waits and runs in the next page
  // that reports ready. Main thread only, because it touches the link directly.
  deliver(*window.link, std::nullopt, std::move(script));
  return {};
}

// On the main thread the task runs at once, ahead of tasks already queued. Code that needs sending
// order uses post_to_main_thread instead, as PageChannel does.
void run_on_main_thread(std::function<void()> task) {
  if (on_main_thread()) {
    task();
  } else {
    post_to_main_thread(std::move(task));
  }
}

void exit_application(int code) {
  // Without a loop there is nothing to unwind, so the process ends at once.
  if (!SHELL || !SHELL->loop) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  SHELL->exit_code = code;
  SHELL->ending = true;
  // Only asks the loop to stop: this function returns, the current callback finishes, and
  // run_application then exits with the stored code.
  g_main_loop_quit(SHELL->loop);
}
