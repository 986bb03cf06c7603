// The operations that other subsystems supply to the core. The program entry fills them once at
// start-up, before any command runs; tests fill them with doubles. The core builds and runs
// without any of them: an operation that is missing answers with an error text, never with a
// pretended success.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/capture_handle.h"
#include "core/channel.h"
#include "core/result.h"
#include "core/types.h"

struct CoreHooks {
  // Audio capture: starts the lane's capture thread; called with the session lock held.
  std::function<Result<CaptureHandle>(uint64_t token, size_t lane, const std::string& uid)>
      start_capture;
  // Audio capture: the device list's JSON text.
  std::function<std::string()> list_audio_devices;
  // Recognition: the body of a session's worker thread.
  std::function<void(uint64_t session, std::filesystem::path resource_models_dir,
                     std::filesystem::path models_dir)>
      caption_worker_thread;
  // Caption window: shows the rows, or hides for NO_ROWS; called with the session lock held.
  std::function<void(const CaptionRows& rows)> refresh_overlay;
  // Paths: the application's resource folder, and the downloaded model's folder.
  std::function<Result<std::filesystem::path>()> resource_dir;
  std::function<Result<std::filesystem::path>()> models_dir;
  // Model store: the installed check and the download, run on the blocking pool.
  std::function<Result<bool>()> models_installed;
  std::function<Status(ChannelHandle progress)> download_models;
};

CoreHooks& core_hooks();

// Stops a running download at its next check; set by "cancel_download" and when the main
// window is destroyed, cleared when a download starts. Plain atomic loads and stores, no lock.
extern std::atomic<bool> CANCEL_REQUESTED;
