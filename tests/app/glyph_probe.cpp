// The real program's two pages, asked how they draw Chinese in their own font stacks: for the
// main page's text and the caption window's boxes it reports "key=value" lines on standard
// output, each value a JSON object from the page, then closes the main window.
//   glyph_probe
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/wiring.h"
#include "core/hooks.h"
#include "platform/linux/shell_gtk.h"
#include "tests/support/page_driver.h"
#include "ui/caption_window.h"

namespace {

// Draws samples on a canvas in the element's own size and family, and compares the pixels.
// Two characters no font has draw as two equal missing-glyph boxes, so Chinese drawn like them,
// or two different characters drawn alike, means the glyphs are missing.
std::string glyphs_of(ShellWindow& window, const std::string& selector) {
  return run_js(window, R"(
    const style = getComputedStyle(document.querySelector(')" +
                            selector + R"('));
    const canvas = document.createElement('canvas');
    canvas.width = 480;
    canvas.height = 60;
    const g = canvas.getContext('2d', {willReadFrequently: true});
    const draw = (text, family = style.fontFamily) => {
      g.clearRect(0, 0, canvas.width, canvas.height);
      g.font = `${style.fontSize} ${family}`;
      g.fillText(text, 2, 40);  // on the alphabetic baseline, whichever face comes first
      return g.getImageData(0, 0, canvas.width, canvas.height).data.join(',');
    };
    const chinese = '简体中文，开往伦敦的火车';
    const latin = 'Computer · The train to London';
    const withoutCjk = style.fontFamily.replace(', "Noto Sans CJK SC"', '');
    return {
      family: style.fontFamily,
      drawn: draw(chinese) !== draw('\uE000'.repeat(12)) && draw('伦') !== draw('敦'),
      simplified_face: draw(chinese) === draw(chinese, '"Noto Sans CJK SC"'),
      latin_kept: withoutCjk !== style.fontFamily && draw(latin) === draw(latin, withoutCjk),
    };)");
}

void scenario() {
  auto& main = *find_window("main");
  auto& cc = *OVERLAY_WINDOW.load();
  page_ready(main);
  page_ready(cc);
  CaptionRow row;
  row.text = "The train to London leaves tomorrow morning.";
  row.translation = "开往伦敦的火车明天早上出发。";
  ui::refresh_overlay({row, std::nullopt});
  report("main", glyphs_of(main, "body"));
  report("cc", glyphs_of(cc, "#system"));
  gtk_widget_destroy(GTK_WIDGET(gtk_window_of(main)));
}

}  // namespace

int main() {
  wire_core_hooks();
  CoreHooks& hooks = core_hooks();
  hooks.models_dir = [] {
    return Result<std::filesystem::path>(std::filesystem::temp_directory_path());
  };
  hooks.models_installed = [] { return Result<bool>(true); };
  run_program_with_scenario(scenario);
}
