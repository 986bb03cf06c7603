#include "model_store/download.h"

#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

#include "core/hooks.h"
#include "model_store/model_sources.h"
#include "platform/owned_folder.h"
#include "platform/process.h"

namespace fs = std::filesystem;

const std::array<std::string, 2> MODEL_BASE_URLS{
    "https://" PENDREL_MODEL_SERVICE_HOST "/models/Tavrenn/opus-mt-zh-en/resolve/master",
    "https://" PENDREL_MODEL_HUB_HOST "/Tavrenn/opus-mt-zh-en/resolve/" PENDREL_MODEL_HUB_REVISION,
};

std::atomic<bool> DOWNLOADING{false};

namespace {

// Where every staging folder's name starts: "<models_dir name>.part-", beside models_dir.
std::string staging_prefix(const fs::path& models_dir) {
  return (models_dir.parent_path() / (models_dir.filename().string() + ".part-")).string();
}

// The time between two looks at a running child and its file's length: even a loopback link
// writes only a megabyte or two in it, and the look costs nothing next to a transfer.
constexpr std::chrono::milliseconds LENGTH_CHECK_INTERVAL{5};

Error cancelled() { return Error{"Cancelled"}; }

std::vector<std::string> curl_arguments(const ModelFile& file, const fs::path& target,
                                        const std::string& address) {
  // clang-format off
  return {"-q", "-fsSL", "--proto", "=https",
          "--connect-timeout", "12", "--max-time", "300",
          "--max-filesize", std::to_string(file.size),
          "-o", target.string(),
          address};
  // clang-format on
}

// How much of the file is there so far; 0 before it exists.
uint64_t fetched_length(const fs::path& target) {
  std::error_code error;
  uint64_t length = fs::file_size(target, error);
  return error ? 0 : length;
}

// One attempt at one file from one source: true when curl succeeded and the file verifies.
// The error is a failure that ends the whole download, "Cancelled" included. curl does not
// enforce --max-filesize on a body of unannounced length, so the attempt fails as soon as the
// file grows past its size. The length is read far more often than progress is sent: a fast
// link writes tens of megabytes between two progress messages, enough to fill a disk.
Result<bool> fetch_file(const ModelFile& file, const fs::path& target, const std::string& address,
                        uint64_t done, const ChannelHandle& progress) {
  auto program = find_program("curl");
  if (!program) return Error{program.error()};
  // Every attempt starts with nothing at its target: curl creates its file only when data
  // arrive, and until then an earlier attempt's file would be measured in its place (too long
  // when that curl ended on a full disk or between two looks) and keep the disk full.
  std::error_code ignored;
  fs::remove(target, ignored);
  auto child = spawn_program(*program, curl_arguments(file, target, address));
  if (!child) return Error{child.error()};
  int exit_code = 0;
  auto next_progress = std::chrono::steady_clock::now();
  while (true) {
    auto state = child->try_wait();
    if (!state) return Error{state.error()};
    if (*state) {
      exit_code = **state;
      break;
    }
    if (CANCEL_REQUESTED.load()) {
      (void)child->kill();
      (void)child->wait();
      return cancelled();
    }
    const uint64_t length = fetched_length(target);
    if (length > file.size) {
      (void)child->kill();
      (void)child->wait();
      return false;
    }
    if (const auto now = std::chrono::steady_clock::now(); now >= next_progress) {
      send_progress(progress, done + length);
      next_progress = now + POLL_INTERVAL;
    }
    std::this_thread::sleep_for(LENGTH_CHECK_INTERVAL);
  }
  return exit_code == 0 && verify_model_file(target, file.size, file.sha256);
}

Status rename_folder(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) {
    return Error{"Could not move " + from.string() + " to " + to.string() + ": " + error.message()};
  }
  return {};
}

bool is_dangling_link(const fs::path& path) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(path, error))) return false;
  return !fs::exists(fs::status(path, error));
}

// Staging folders of runs that ended without removing theirs (killed, or lost power), and
// whatever else stands under such a name. A folder whose owner still holds it is another
// instance's download and stays, whichever process id namespace or machine that instance is in.
void remove_stale_staging(const fs::path& models_dir) {
  const std::string prefix = staging_prefix(models_dir);
  std::error_code error;
  for (fs::directory_iterator entry(models_dir.parent_path(), error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().string().starts_with(prefix)) remove_unless_owned(entry->path());
  }
}

// A new folder of this run's own beside models_dir, readable by no one else, named after the
// process id and a random part: two instances never share one, even with the same process id
// (in pid namespaces of their own, or on two machines that share the data folder).
Result<OwnedFolder> create_staging(const fs::path& models_dir) {
  std::error_code error;
  fs::create_directories(models_dir.parent_path(), error);
  if (error) {
    return Error{"Could not create " + models_dir.parent_path().string() + ": " + error.message()};
  }
  remove_stale_staging(models_dir);
  return create_owned_folder(staging_prefix(models_dir) + std::to_string(::getpid()) + "-");
}

// Swaps the fetched folder in. A folder that another instance completed meanwhile is kept, and
// a failing one is set aside rather than deleted.
Status put_in_place(const fs::path& staging, const fs::path& models_dir,
                    std::span<const ModelFile> files) {
  std::error_code error;
  // The link itself counts, so a rename never lands on one.
  auto status = fs::symlink_status(models_dir, error);
  if (error || !fs::exists(status)) return rename_folder(staging, models_dir);
  if (models_installed(models_dir, files)) return {};
  if (auto set_aside = rename_folder(models_dir, invalid_dir(models_dir)); !set_aside) {
    return set_aside;
  }
  return rename_folder(staging, models_dir);
}

// Fetches and verifies every file into `staging`, then puts it in place.
Status download_models(const fs::path& models_dir, const fs::path& staging,
                       const ChannelHandle& progress, std::span<const ModelFile> files,
                       std::span<const std::string> base_urls) {
  uint64_t done = 0;
  for (const auto& file : files) {
    const fs::path target = staging / local_file_name(file.name);
    bool fetched = false;
    for (const auto& base : base_urls) {
      if (CANCEL_REQUESTED.load()) return cancelled();
      auto attempt = fetch_file(file, target, base + "/" + file.name, done, progress);
      if (!attempt) return Error{attempt.error()};
      fetched = *attempt;
      if (fetched) break;
    }
    if (!fetched) return Error{"Could not download or verify " + file.name};
    done += file.size;
    send_progress(progress, done);
  }
  if (CANCEL_REQUESTED.load()) return cancelled();
  return put_in_place(staging, models_dir, files);
}

}  // namespace

fs::path invalid_dir(const fs::path& models_dir) {
  return models_dir.parent_path() /
         (models_dir.filename().string() + ".invalid-" + std::to_string(::getpid()));
}

void send_progress(const ChannelHandle& progress, uint64_t value) {
  (void)progress->send(std::to_string(value));
}

Status run_download(const fs::path& models_dir, const ChannelHandle& progress,
                    std::span<const ModelFile> files, std::span<const std::string> base_urls) {
  if (models_installed(models_dir, files)) return {};
  // A link to nothing is as unusable as a damaged folder: set aside before anything is fetched.
  if (is_dangling_link(models_dir)) {
    if (auto set_aside = rename_folder(models_dir, invalid_dir(models_dir)); !set_aside) {
      return set_aside;
    }
  }
  // Removed when `staging` goes, whatever the result; once put in place, only its lock goes.
  auto staging = create_staging(models_dir);
  if (!staging) return Error{staging.error()};
  return download_models(models_dir, staging->path(), progress, files, base_urls);
}

Status download_body(ChannelHandle progress, std::span<const ModelFile> files,
                     std::span<const std::string> base_urls) {
  auto folder = models_dir();
  if (!folder) return Error{folder.error()};
  if (DOWNLOADING.exchange(true)) return Error{"Download in progress"};
  // Released however the download ends, so a failed task never blocks the next one.
  struct Release {
    ~Release() { DOWNLOADING.exchange(false); }
  } release;
  CANCEL_REQUESTED.store(false);
  return run_download(*folder, progress, files, base_urls);
}

Status download_command(ChannelHandle progress) {
  return download_body(std::move(progress), MODEL_FILES, MODEL_BASE_URLS);
}
