#include "recognition/worker.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "core/fatal.h"
#include "core/publish.h"
#include "core/session.h"
#include "core/types.h"
#include "recognition/recogniser.h"

namespace {

Result<TranscribeAudio> load_whisper_recogniser(const std::filesystem::path& resource_models_dir) {
  auto loaded = load_recogniser(resource_models_dir);
  if (!loaded) return Error{loaded.error()};
  // std::function needs a copyable target; the worker's thread stays the only user.
  auto recogniser = std::make_shared<Recogniser>(std::move(*loaded));
  return TranscribeAudio([recogniser](std::span<const float> samples, std::string_view language) {
    return transcribe_chunk(*recogniser, samples, language);
  });
}

// A job with what was read from the session when it was taken.
struct TakenJob {
  CaptionJob job;
  CaptionSnapshot snapshot;
  Languages pair;
};

// Waits for the next job of the worker's session; none once the session is gone or replaced.
std::optional<TakenJob> take_job(uint64_t session) {
  SessionLock lock;
  while (true) {
    auto& record = lock.session();
    if (!record || record->session_id != session) return std::nullopt;
    if (!record->jobs.empty()) {
      CaptionJob job = std::move(record->jobs.front());
      record->jobs.pop_front();
      CaptionSnapshot snapshot{session, job.lane, record->tokens[job.lane], record->generation};
      return TakenJob{std::move(job), snapshot, record->pair};
    }
    lock.wait_for_wake();
  }
}

CaptionRow job_row(const TakenJob& taken, std::string text) {
  CaptionRow row;
  row.id = taken.snapshot.token * ROW_ID_STRIDE + taken.job.utterance;  // wraps modulo 2^64
  row.rev = taken.job.samples.size();
  row.text = std::move(text);
  row.final = taken.job.final;
  return row;
}

// One translator, for the target it was built for; none exactly when nothing is loaded.
struct HeldTranslator {
  std::optional<TranslateText> translator;
  std::optional<Language> loaded;
};

// The translator for the target, built when the held one is for another target; null for no
// target, which also releases the held one.
Result<const TranslateText*> translator_for(HeldTranslator& held, std::optional<Language> target,
                                            const std::filesystem::path& resource_models_dir,
                                            const std::filesystem::path& models_dir) {
  if (!target) {
    held = HeldTranslator{};
    return static_cast<const TranslateText*>(nullptr);
  }
  if (held.translator && held.loaded == target) return &*held.translator;

  const auto& hooks = worker_hooks();
  std::filesystem::path model_dir = resource_models_dir;  // the shipped English-to-Chinese model
  if (*target == Language::English) {
    if (!hooks.models_installed)
      return Error{"The translation model check is not available in this build"};
    if (!hooks.models_installed(models_dir)) return Error{"Invalid translation model"};
    model_dir = models_dir;
  }
  if (!hooks.translator_new) return Error{"Translation is not available in this build"};
  auto built = hooks.translator_new(resource_models_dir, model_dir);
  if (!built) return Error{built.error()};
  // The old translator goes only now that the new one is ready.
  held.translator = std::move(*built);
  held.loaded = target;
  return &*held.translator;
}

void end_failed_session(uint64_t session) {
  SessionLock lock;
  auto& record = lock.session();
  if (!record || record->session_id != session) return;
  record->tokens = {0, 0};
  for (size_t lane = 0; lane < LANE_COUNT; ++lane) {
    publish_row(*record, lane, std::nullopt, std::string(INFERENCE_FAILED_STATUS));
  }
  CaptionSession ended = std::move(*record);
  record.reset();
  drop_session(std::move(ended));
}

}  // namespace

WorkerHooks& worker_hooks() {
  static WorkerHooks hooks{load_whisper_recogniser, {}, {}};
  return hooks;
}

Status caption_worker(uint64_t session, const std::filesystem::path& resource_models_dir,
                      const std::filesystem::path& models_dir) {
  const auto& load = worker_hooks().recogniser_load;
  if (!load) return Error{"Speech recognition is not available in this build"};
  auto transcribe = load(resource_models_dir);
  if (!transcribe) return Error{transcribe.error()};
  HeldTranslator held;

  while (auto taken = take_job(session)) {
    auto text = (*transcribe)(taken->job.samples, language_text(taken->pair.from));
    if (!text) return Error{text.error()};
    CaptionRow row = job_row(*taken, std::move(*text));
    if (!apply_caption(taken->snapshot, row) || row.text.empty()) continue;

    auto translator = translator_for(held, taken->pair.to, resource_models_dir, models_dir);
    if (!translator) return Error{translator.error()};
    if (!*translator) continue;
    auto translation = (**translator)(row.text);
    if (!translation) return Error{translation.error()};
    row.translation = std::move(*translation);
    (void)apply_caption(taken->snapshot, row);
  }
  return {};
}

namespace {

// An exception out of a slot (std::bad_alloc, say) ends the worker like an error text; only the
// fatal failure of an abandoned lock goes on up.
Status run_caption_worker(uint64_t session, const std::filesystem::path& resource_models_dir,
                          const std::filesystem::path& models_dir) {
  try {
    return caption_worker(session, resource_models_dir, models_dir);
  } catch (const FatalError&) {
    throw;
  } catch (const std::exception& e) {
    return Error{e.what()};
  } catch (...) {
    return Error{"Unknown error"};
  }
}

}  // namespace

void caption_worker_thread(uint64_t session, std::filesystem::path resource_models_dir,
                           std::filesystem::path models_dir) {
  try {
    Status status = run_caption_worker(session, resource_models_dir, models_dir);
    if (status) return;
    const std::string line = "Local inference: " + status.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    end_failed_session(session);
  } catch (const FatalError&) {
    // The session lock was abandoned: this thread ends at once, without the failure path.
  }
}
