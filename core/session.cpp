/*
 * Carries the caption session from start to stop, with every change to its record made under one
 * process-wide lock. Source and language changes name their session, so a late call for a replaced
 * one is ignored. Ending a session moves the record out of the cell before drop_session clears it
 * and wakes the worker.
 */
#include "core/session.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "core/fatal.h"
#include "core/hooks.h"

SessionCell CURRENT_SESSION;
std::condition_variable WORKER_WAKE;

namespace {

void check_not_abandoned() {
  if (CURRENT_SESSION.abandoned.load()) {
    fatal("the session lock was abandoned by a thread that failed while holding it");
  }
}

}  // namespace

// The mutex is taken before the check; if the check throws, the already built lock_ member still
// releases it.
SessionLock::SessionLock()
    : lock_(CURRENT_SESSION.mutex), uncaught_at_entry_(std::uncaught_exceptions()) {
  check_not_abandoned();
}

SessionLock::~SessionLock() {
  // Counts are compared so that a lock taken during unrelated unwinding does not set the mark: 1
  // at entry and 1 at exit is normal, 2 at exit means a failure inside. The mutex is still held
  // here, so the next holder sees the mark.
  if (std::uncaught_exceptions() > uncaught_at_entry_) CURRENT_SESSION.abandoned.store(true);
}

void SessionLock::wait_for_wake() {
  // There is no predicate, and a wake can be spurious, so the caller must test its own condition
  // again.
  WORKER_WAKE.wait(lock_);
  check_not_abandoned();
}

void refresh_overlay(const CaptionRows& rows) {
  if (core_hooks().refresh_overlay) core_hooks().refresh_overlay(rows);
}

void drop_session(CaptionSession&& record) {
  if (record.overlay_enabled) refresh_overlay(NO_ROWS);
  // A woken thread must retake the mutex first, so it cannot run on before the caller lets go.
  WORKER_WAKE.notify_all();
  for (auto& row : record.rows) row.reset();
  for (auto& capture : record.captures) capture.reset();
  record.output.reset();
  for (auto& lane : record.lanes) lane = UtteranceSegmenter{};
  record.jobs = JobQueue{};
}

namespace {

void start_worker(uint64_t session, std::filesystem::path resource_models_dir,
                  std::filesystem::path models_dir) {
  const auto& body = core_hooks().caption_worker_thread;
  try {
    std::thread(body, session, std::move(resource_models_dir), std::move(models_dir)).detach();
  } catch (const std::system_error& e) {
    // start_session holds the lock at this point, so this throw also marks it abandoned.
    fatal(std::string("failed to spawn the recognition worker thread: ") + e.what());
  }
}

}  // namespace

Status start_session(bool cc, uint64_t session, Languages pair, ChannelHandle output) {
  const auto& hooks = core_hooks();
  // Folders and hooks are checked before the lock is taken, so a failure here leaves a running
  // session untouched.
  if (!hooks.models_dir) return Error{"The model folder is not available in this build"};
  auto models_dir = hooks.models_dir();
  if (!models_dir) return Error{models_dir.error()};
  if (!hooks.resource_dir) return Error{"The resource folder is not available in this build"};
  auto resource_dir = hooks.resource_dir();
  if (!resource_dir) return Error{resource_dir.error()};
  auto resource_models_dir = *resource_dir / "models";
  if (!hooks.caption_worker_thread) return Error{"Speech recognition is not available in this build"};

  SessionLock lock;
  if (lock.session()) {
    CaptionSession old = std::move(*lock.session());
    // Moving the record out leaves the optional engaged; the reset is what makes the session count
    // as gone.
    lock.session().reset();
    drop_session(std::move(old));
  }
  CaptionSession& record = lock.session().emplace();
  record.session_id = session;
  record.pair = pair;
  record.output = std::move(output);
  record.overlay_enabled = cc;
  // The lock is still held, so a worker that takes it first finds the record filled in.
  start_worker(session, std::move(resource_models_dir), std::move(*models_dir));
  return {};
}

void stop_session() {
  SessionLock lock;
  if (!lock.session()) return;
  CaptionSession old = std::move(*lock.session());
  lock.session().reset();
  drop_session(std::move(old));
}

Status select_source(uint64_t session, uint64_t lane, uint64_t token,
                     std::optional<std::string> uid) {
  if (lane >= LANE_COUNT) return Error{"Unknown source"};
  SessionLock lock;
  auto& record = lock.session();
  // Tokens must rise within a lane, and they start at 0. With 5 stored, a call with 5 or 4 is
  // ignored and still reports success, while 6 takes over.
  if (!record || record->session_id != session || token <= record->tokens[lane]) return {};

  record->captures[lane].reset();
  drop_lane_jobs(record->jobs, lane);
  reset_segmenter(record->lanes[lane]);
  record->rows[lane].reset();
  if (record->overlay_enabled) refresh_overlay(record->rows);
  // Stored before the capture starts, so rows of the old source are outdated even if the start
  // fails; a retry then needs a higher token.
  record->tokens[lane] = token;
  if (!uid) return {};

  if (!core_hooks().start_capture) return Error{"Audio capture is not available in this build"};
  auto capture = core_hooks().start_capture(token, lane, *uid);
  if (!capture) return Error{capture.error()};
  record->captures[lane].emplace(std::move(*capture));
  return {};
}

void set_languages(uint64_t session, Languages pair) {
  SessionLock lock;
  auto& record = lock.session();
  if (!record || record->session_id != session || record->pair == pair) return;
  record->pair = pair;
  for (auto& row : record->rows) row.reset();
  if (record->overlay_enabled) refresh_overlay(record->rows);
  // Clearing the queue cannot reach a job the worker has already popped; the new generation makes
  // apply_caption refuse its row. Captures and tokens stay as they are.
  record->generation += 1;
  record->jobs.clear();
  for (auto& lane : record->lanes) advance_segmenter(lane);
}

void set_overlay(bool enabled) {
  SessionLock lock;
  auto& record = lock.session();
  if (!record) return;
  record->overlay_enabled = enabled;
  // Switching off hides the rows but keeps them in the record, so switching on shows them again at
  // once.
  refresh_overlay(enabled ? record->rows : NO_ROWS);
}
