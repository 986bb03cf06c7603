// The recognition worker: one thread per session that loads the recogniser, takes the session's
// jobs in queue order, recognises each outside the session lock, publishes the lane's row and,
// when told to, translates it and publishes it again. Any error ends the worker and, while its
// session still runs, the session.
//
// The worker reaches the recogniser, the translator and the downloaded model's check through the
// slots of worker_hooks(), so that tests use doubles and the translation and model-store
// subsystems plug in at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

// A loaded recogniser: samples and the language text ("en" or "zh") to the recognised text.
using TranscribeAudio =
    std::function<Result<std::string>(std::span<const float> samples, std::string_view language)>;

// A built translator: text to its translation.
using TranslateText = std::function<Result<std::string>(const std::string& text)>;

struct WorkerHooks {
  // Loads the speech model from the folder; defaults to the whisper.cpp recogniser.
  std::function<Result<TranscribeAudio>(const std::filesystem::path& resource_models_dir)>
      recogniser_load;
  // Builds a translator from the runtime library's folder and the model's folder.
  std::function<Result<TranslateText>(const std::filesystem::path& runtime_dir,
                                      const std::filesystem::path& model_dir)>
      translator_new;
  // Whether the downloaded model in the folder is complete.
  std::function<bool(const std::filesystem::path& folder)> models_installed;
};

// Filled once at start-up, before any session starts; read by every worker.
WorkerHooks& worker_hooks();

// Success once the session is gone or has another number; otherwise the error that ended it.
Status caption_worker(uint64_t session, const std::filesystem::path& resource_models_dir,
                      const std::filesystem::path& models_dir);

// The body of a session's worker thread (CoreHooks::caption_worker_thread). On an error it writes
// "Local inference: {}" to standard error and, while the session still runs, ends it with the
// failure status on both lanes.
void caption_worker_thread(uint64_t session, std::filesystem::path resource_models_dir,
                           std::filesystem::path models_dir);
