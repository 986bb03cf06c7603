#include "ui/caption_window.h"

#include <nlohmann/json.hpp>

std::atomic<ShellWindow*> OVERLAY_WINDOW{nullptr};

WindowSettings overlay_window_settings() {
  WindowSettings cc;
  cc.label = "cc";
  cc.page = "cc.html";
  cc.title = "Pendrel CC";
  cc.skip_taskbar = true;
  cc.resizable = false;
  cc.visible = false;
  cc.transparent = true;
  cc.decorations = false;
  cc.always_on_top = true;
  cc.focused = false;
  cc.focusable = false;
  cc.size = {700, 220};
  return cc;
}

std::string format_overlay_line(const std::optional<CaptionRow>& row, std::string_view label) {
  if (!row || row->text.empty()) return "";
  std::string line = std::string(label) + " \u00b7 " + row->text;
  if (row->translation) line += "\n" + *row->translation;
  return line;
}

WindowPoint overlay_position(WindowRect work_area, WindowSize outer) {
  // Integer division truncates toward zero, so a narrow work area overhangs both sides alike.
  return {work_area.x + (work_area.width - outer.width) / 2,
          work_area.y + work_area.height - outer.height - OVERLAY_MARGIN};
}

std::string caption_script(const CaptionLines& lines) {
  auto array = nlohmann::json::array();
  for (const auto& line : lines) array.push_back(line);
  return "document.querySelectorAll('section').forEach((el,i)=>el.innerText=" +
         array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "[i])";
}

Status create_overlay_window() {
  auto window = create_window(overlay_window_settings());
  if (!window) return Error{window.error()};
  auto work_area = window_monitor_work_area(**window);
  if (!work_area) return Error{work_area.error()};
  if (*work_area) {
    auto outer = window_outer_size(**window);
    if (!outer) return Error{outer.error()};
    auto placed = set_window_position(**window, overlay_position(**work_area, *outer));
    if (!placed) return placed;
  }
  ShellWindow* empty = nullptr;
  OVERLAY_WINDOW.compare_exchange_strong(empty, *window);
  return {};
}

Status setup_hook() { return create_overlay_window(); }

void set_caption_text(const CaptionLines& lines, ShellWindow& window) {
  bool all_empty = true;
  for (const auto& line : lines) all_empty = all_empty && line.empty();
  if (all_empty) {
    (void)hide_window(window);
    return;
  }
  (void)evaluate_script(window, caption_script(lines));
  auto visible = window_visible(window);
  if (!visible || !*visible) (void)show_window(window);
}

namespace {

// Refreshes are made under the session lock, so their numbers give their order. One made on the
// main thread runs at once and can overtake an update still queued from another thread; that
// update is stale when it finally runs and must not bring old lines back.
std::atomic<uint64_t> REFRESHES_MADE{0};
uint64_t LAST_REFRESH_APPLIED = 0;  // main thread only

}  // namespace

namespace ui {

void refresh_overlay(const CaptionRows& rows) {
  ShellWindow* window = OVERLAY_WINDOW.load();
  if (!window) return;
  CaptionLines lines;
  for (size_t lane = 0; lane < LANE_COUNT; ++lane) {
    lines[lane] = format_overlay_line(rows[lane], LANE_LABELS[lane]);
  }
  const uint64_t number = REFRESHES_MADE.fetch_add(1) + 1;
  run_on_main_thread([lines = std::move(lines), window, number] {
    if (number < LAST_REFRESH_APPLIED) return;
    LAST_REFRESH_APPLIED = number;
    set_caption_text(lines, *window);
  });
}

}  // namespace ui
