#include "app/wiring.h"

#include "core/hooks.h"
#include "platform/paths.h"
#include "ui/caption_window.h"

void wire_core_hooks() {
  CoreHooks& hooks = core_hooks();
  hooks.refresh_overlay = ui::refresh_overlay;
  hooks.resource_dir = resource_dir;
}
