/*
 * Turns the compile-time constants into the owned strings and structures that the shell is given
 * at start-up; the context carries the main window's settings as its sole window.
 */
#include "core/config.h"

#include <utility>

WindowSettings main_window_settings() {
  WindowSettings main;
  main.label = "main";
  main.page = "index.html";
  main.title = std::string(PRODUCT_NAME);
  main.size = {940, 600};
  main.min_size = WindowSize{650, 390};
  return main;
}

AppContext build_context(EmbeddedPages pages) {
  AppContext context;
  context.product_name = std::string(PRODUCT_NAME);
  context.version = std::string(APP_VERSION);
  context.identifier = std::string(APP_IDENTIFIER);
  context.icon_name = std::string(APP_ICON_NAME);
  context.windows = {main_window_settings()};
  context.content_security_policy = std::string(CONTENT_SECURITY_POLICY);
  // The page set arrived by value, so moving it on avoids copying it a second time.
  context.pages = std::move(pages);
  // Only the caption window may be dragged, and only by our own pages.
  context.permissions = {ShellPermission{std::string(START_DRAG_COMMAND), "cc", true}};
  return context;
}
