// The caption window "cc": a borderless, transparent, always-on-top window near the bottom of
// the screen that shows the current caption line of each lane. Created hidden once by the
// set-up hook; the session's refreshes write the lines and show or hide it.
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/types.h"
#include "platform/shell.h"

// Set once by create_overlay_window, never cleared.
extern std::atomic<ShellWindow*> OVERLAY_WINDOW;

// Physical pixels between the window's bottom edge and the bottom of the work area.
constexpr int OVERLAY_MARGIN = 40;

constexpr std::array<std::string_view, LANE_COUNT> LANE_LABELS = {"Computer", "Mic"};

using CaptionLines = std::array<std::string, LANE_COUNT>;

WindowSettings overlay_window_settings();

// Empty for no row or an empty text; else "label · text", and the translation on a new line.
std::string format_overlay_line(const std::optional<CaptionRow>& row, std::string_view label);

// Centred horizontally and OVERLAY_MARGIN above the work area's bottom, in physical pixels.
WindowPoint overlay_position(WindowRect work_area, WindowSize outer);

// The script that writes the lines into the page's sections, lane 0 first.
std::string caption_script(const CaptionLines& lines);

// Builds the hidden window, places it on its monitor and stores it in OVERLAY_WINDOW.
Status create_overlay_window();

// The application's set-up hook: creates the caption window.
Status setup_hook();

// Main thread only: writes the lines and shows the window, or hides it when both are empty.
void set_caption_text(const CaptionLines& lines, ShellWindow& window);

namespace ui {
// The caption window's side of the core's refresh; the caller holds the session lock.
void refresh_overlay(const CaptionRows& rows);
}  // namespace ui
