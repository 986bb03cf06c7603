// The application's configuration, fixed at build time: identity, the main window, the pages'
// content security policy and the one shell command the pages are granted.
#pragma once

#include <string_view>

#include "platform/shell.h"

constexpr std::string_view PRODUCT_NAME = "Pendrel";
constexpr std::string_view APP_VERSION = "0.2.3";
constexpr std::string_view APP_IDENTIFIER = "com.brimsto.desktop";
// The icon's name in the icon theme, also the program's and its .desktop entry's name.
constexpr std::string_view APP_ICON_NAME = "pendrel";

// The shell's command channel, named by its command scheme and its command origin.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'";

// The window "main" as the shell creates it at start-up.
WindowSettings main_window_settings();

// The pages compiled into the program (generated at build time from the bundler's output).
EmbeddedPages compiled_pages();

// Assembles the shell's context from the page set and the fixed values above.
AppContext build_context(EmbeddedPages pages);
