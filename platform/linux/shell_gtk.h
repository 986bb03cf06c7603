// The GTK and WebKit objects behind a shell window, for code that drives the real windows
// in-process (the program's integration tests). Main thread only; null once destroyed.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell.h"

GtkWindow* gtk_window_of(ShellWindow& window);
WebKitWebView* web_view_of(ShellWindow& window);

// Whether an OpenGL renderer name (GL_RENDERER) is a software rasteriser; the shell then draws
// its web views without compositing through OpenGL.
bool is_software_renderer(std::string_view renderer);
