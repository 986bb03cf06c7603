/*
 * Fills the core's two hook tables with the functions of the concrete subsystems, so the core
 * reaches capture, devices, windows, model store and translation through those tables. Entries
 * whose signature already fits are assigned directly. Lambdas stand where a step must come first
 * or a call must be narrowed.
 */
#include "app/wiring.h"

#include <memory>

#include "audio/capture.h"
#include "audio/devices.h"
#include "core/hooks.h"
#include "model_store/download.h"
#include "model_store/installed_check.h"
#include "platform/compute_threads.h"
#include "platform/paths.h"
#include "recognition/worker.h"
#include "translation/translator.h"
#include "ui/caption_window.h"

namespace {

// The worker holds translators as plain functions; the shared owner releases the model when the
// worker drops the function.
Result<TranslateText> build_translator(const std::filesystem::path& runtime_dir,
                                       const std::filesystem::path& model_dir) {
  auto translator = translator_new(runtime_dir, model_dir);
  if (!translator) return Error{translator.error()};
  // Copies of the returned function share this one Translator, so copying the function never loads
  // the model again.
  auto owner = std::make_shared<Translator>(std::move(*translator));
  return TranslateText([owner](const std::string& text) { return translate(*owner, text); });
}

}  // namespace

void wire_core_hooks() {
  CoreHooks& hooks = core_hooks();
  hooks.start_capture = start_capture;
  hooks.list_audio_devices = list_audio_devices;
  hooks.caption_worker_thread = [](uint64_t session, std::filesystem::path resource_models_dir,
                                   std::filesystem::path models_dir) {
    // Runs first, on the same thread that then runs the worker body.
    use_compute_time_slice();
    caption_worker_thread(session, std::move(resource_models_dir), std::move(models_dir));
  };
  hooks.refresh_overlay = ui::refresh_overlay;
  hooks.resource_dir = resource_dir;
  hooks.models_dir = models_dir;
  hooks.models_installed = installed_command;
  hooks.download_models = download_command;

  WorkerHooks& worker = worker_hooks();
  worker.translator_new = build_translator;
  // Unlike the core hook of the same name, bound to installed_command, this one is asked about a
  // given folder.
  worker.models_installed = [](const std::filesystem::path& folder) {
    return models_installed(folder);
  };
}
