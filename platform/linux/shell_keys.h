// The browser keys of a shell window: reload (F5, Ctrl+R), find in page (Ctrl+F opens a small
// find bar over the page; Enter and F3 go to the next match, Shift+F3 to the previous one, and
// Escape closes it) and print (Ctrl+P). WebKitGTK binds none of these itself, and no zoom key
// either, so zoom stays off.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// The find bar's widgets; the window owns them, and the record lives as long as the window.
struct FindBar {
  WebKitWebView* view = nullptr;
  GtkWidget* bar = nullptr;  // hidden while nobody searches
  GtkWidget* entry = nullptr;
};

// Binds the keys on the window and lays the find bar over the web view; returns the widget
// that holds both, for the window to show in place of the bare web view.
GtkWidget* attach_browser_keys(GtkWindow* window, WebKitWebView* view, FindBar& find);
