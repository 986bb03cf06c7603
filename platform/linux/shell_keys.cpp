/*
 * Wires key presses and find bar signals to WebKit's reload, find and print functions. The
 * handlers share one FindBar record, whose address is their user data, so it must neither move nor
 * go away while the widgets can still emit. Typing starts a search, WebKit reports the outcome
 * through its own signals, and those switch the entry's error style on or off.
 */
#include "platform/linux/shell_keys.h"

namespace {

constexpr guint32 FIND_OPTIONS =
    WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

WebKitFindController* finder(FindBar& find) {
  return webkit_web_view_get_find_controller(find.view);
}

void open_find_bar(FindBar& find) {
  gtk_widget_show(find.bar);
  gtk_widget_grab_focus(find.entry);
  // Selecting the old text lets the next typing replace it, while Enter still repeats it.
  gtk_editable_select_region(GTK_EDITABLE(find.entry), 0, -1);
}

void close_find_bar(FindBar& find) {
  gtk_widget_hide(find.bar);
  // Ends the search and its highlighting; the entry keeps its text for the next opening.
  webkit_find_controller_search_finish(finder(find));
  gtk_widget_grab_focus(GTK_WIDGET(find.view));
}

void find_again(FindBar& find, bool backwards) {
  // With the bar hidden or the entry empty there is no search to continue, so the key opens the
  // bar instead.
  if (!gtk_widget_get_visible(find.bar) || gtk_entry_get_text_length(GTK_ENTRY(find.entry)) == 0) {
    open_find_bar(find);
  } else if (backwards) {
    webkit_find_controller_search_previous(finder(find));
  } else {
    webkit_find_controller_search_next(finder(find));
  }
}

void on_search_changed(GtkSearchEntry* entry, gpointer data) {
  auto& find = *static_cast<FindBar*>(data);
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
  if (text[0] == '\0') {
    webkit_find_controller_search_finish(finder(find));
    // Empty text starts no search, so no found signal would come to clear the error style.
    gtk_style_context_remove_class(gtk_widget_get_style_context(find.entry), "error");
  } else {
    webkit_find_controller_search(finder(find), text, FIND_OPTIONS, G_MAXUINT);
  }
}

void on_found(WebKitFindController*, guint, gpointer data) {
  auto& find = *static_cast<FindBar*>(data);
  gtk_style_context_remove_class(gtk_widget_get_style_context(find.entry), "error");
}

void on_not_found(WebKitFindController*, gpointer data) {
  auto& find = *static_cast<FindBar*>(data);
  gtk_style_context_add_class(gtk_widget_get_style_context(find.entry), "error");
}

void print_page(GtkWindow* window, WebKitWebView* view) {
  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  webkit_print_operation_run_dialog(operation, window);
  g_object_unref(operation);
}

gboolean on_key_press(GtkWidget* window, GdkEventKey* event, gpointer data) {
  auto& find = *static_cast<FindBar*>(data);
  // The mask drops Caps Lock and Num Lock, and the lower-case key value makes Ctrl+F match with
  // Caps Lock on. Ctrl+Shift+R still differs from Ctrl+R, because Shift stays in the modifiers.
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const bool control = modifiers == GDK_CONTROL_MASK;
  const guint key = gdk_keyval_to_lower(event->keyval);
  if ((key == GDK_KEY_F5 && modifiers == 0) || (control && key == GDK_KEY_r)) {
    webkit_web_view_reload(find.view);
  } else if (control && key == GDK_KEY_f) {
    open_find_bar(find);
  } else if (key == GDK_KEY_F3 && (modifiers & ~GDK_SHIFT_MASK) == 0) {
    find_again(find, modifiers == GDK_SHIFT_MASK);
  } else if (control && key == GDK_KEY_p) {
    print_page(GTK_WINDOW(window), find.view);
  } else {
    // FALSE lets GTK hand the key on to the focused widget, the page or the entry.
    return FALSE;
  }
  return TRUE;
}

GtkWidget* new_find_bar(FindBar& find) {
  find.entry = gtk_search_entry_new();
  gtk_entry_set_width_chars(GTK_ENTRY(find.entry), 24);
  g_signal_connect(find.entry, "search-changed", G_CALLBACK(on_search_changed), &find);
  // The swapped connection passes the record as first argument, and the plus turns the lambda into
  // the plain function pointer that G_CALLBACK can cast.
  g_signal_connect_swapped(find.entry, "activate",
                           G_CALLBACK(+[](FindBar* bar) { find_again(*bar, false); }), &find);
  g_signal_connect_swapped(find.entry, "stop-search",
                           G_CALLBACK(+[](FindBar* bar) { close_find_bar(*bar); }), &find);
  find.bar = gtk_frame_new(nullptr);
  gtk_style_context_add_class(gtk_widget_get_style_context(find.bar), "app-notification");
  gtk_container_add(GTK_CONTAINER(find.bar), find.entry);
  gtk_widget_set_halign(find.bar, GTK_ALIGN_END);
  gtk_widget_set_valign(find.bar, GTK_ALIGN_START);
  // Only the entry is shown here; the frame stays hidden until open_find_bar. A
  // gtk_widget_show_all on a parent would reveal it too early.
  gtk_widget_show(find.entry);
  return find.bar;
}

}  // namespace

GtkWidget* attach_browser_keys(GtkWindow* window, WebKitWebView* view, FindBar& find) {
  find.view = view;
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), new_find_bar(find));
  WebKitFindController* controller = webkit_web_view_get_find_controller(view);
  g_signal_connect(controller, "found-text", G_CALLBACK(on_found), &find);
  g_signal_connect(controller, "failed-to-find-text", G_CALLBACK(on_not_found), &find);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), &find);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(overlay);
  return overlay;
}
