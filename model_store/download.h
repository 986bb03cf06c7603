// The model download: each file fetched by the outside program "curl" into a staging folder,
// from the first source and, when that attempt fails, from the second; verified by size and
// digest; the folder put in place once all files are in. Progress goes to the page as bare byte
// counts, and CANCEL_REQUESTED (core/hooks.h) stops the download at its next look.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/channel.h"
#include "core/result.h"
#include "model_store/installed_check.h"

// The two sources, tried in this order for every file; set when the program is built.
extern const std::array<std::string, 2> MODEL_BASE_URLS;

// The time between two progress messages of a running child.
constexpr std::chrono::milliseconds POLL_INTERVAL{150};

// Held from the start of a download to its end: one download per process.
extern std::atomic<bool> DOWNLOADING;

// The sibling of `models_dir` named after this process where a failing model folder is set
// aside; the program never removes it.
std::filesystem::path invalid_dir(const std::filesystem::path& models_dir);

// Sends the value as a bare JSON number; a failed send is ignored.
void send_progress(const ChannelHandle& progress, uint64_t value);

// Fetches and verifies every file into a staging folder, then puts the folder in place.
// Success at once, with nothing sent or created, when `models_dir` is already installed. The
// staging folder is a new sibling "<models_dir name>.part-<process id>-<random part>", held
// locked while the download runs and removed when it ends, whatever the result; those of runs
// that ended are removed first.
Status run_download(const std::filesystem::path& models_dir, const ChannelHandle& progress,
                    std::span<const ModelFile> files = MODEL_FILES,
                    std::span<const std::string> base_urls = MODEL_BASE_URLS);

// The body of "download", run on the blocking pool: resolves models_dir, takes DOWNLOADING
// ("Download in progress" when it is held), clears CANCEL_REQUESTED and runs the download.
Status download_body(ChannelHandle progress, std::span<const ModelFile> files,
                     std::span<const std::string> base_urls);

// What the program assigns to CoreHooks::download_models: download_body of the built-in model.
Status download_command(ChannelHandle progress);
