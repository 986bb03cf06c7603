// The one running caption session: its record, the process-wide lock around it with its
// abandoned mark, the worker's condition variable, and the bodies of the session commands.
// Every field of the record is read and written only under the lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/capture_handle.h"
#include "core/channel.h"
#include "core/result.h"
#include "core/types.h"
#include "recognition/segmenter.h"

struct CaptionSession {
  CaptionRows rows;
  std::array<std::optional<CaptureHandle>, LANE_COUNT> captures;
  ChannelHandle output;
  std::array<UtteranceSegmenter, LANE_COUNT> lanes;
  JobQueue jobs;
  uint64_t session_id = 0;
  std::array<uint64_t, LANE_COUNT> tokens{};
  uint64_t generation = 0;
  Languages pair;
  bool overlay_enabled = false;
};

struct SessionCell {
  std::mutex mutex;
  std::optional<CaptionSession> session;
  // Set when a thread fails fatally while holding the lock; never cleared.
  std::atomic<bool> abandoned{false};
};

extern SessionCell CURRENT_SESSION;
extern std::condition_variable WORKER_WAKE;

// Holds the lock of CURRENT_SESSION. Taking it fails fatally when the lock was abandoned;
// unwinding through it during a fatal failure abandons the lock.
class SessionLock {
 public:
  SessionLock();
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  std::optional<CaptionSession>& session() { return CURRENT_SESSION.session; }
  // Waits on WORKER_WAKE, giving the lock up meanwhile; checks the mark again after waking.
  void wait_for_wake();

 private:
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_entry_;
};

Status start_session(bool cc, uint64_t session, Languages pair, ChannelHandle output);
void stop_session();
Status select_source(uint64_t session, uint64_t lane, uint64_t token,
                     std::optional<std::string> uid);
void set_languages(uint64_t session, Languages pair);
void set_overlay(bool enabled);

// Ends a record taken out of CURRENT_SESSION; the caller holds the lock.
void drop_session(CaptionSession&& record);

// Refreshes the caption window through its hook; the caller holds the lock.
void refresh_overlay(const CaptionRows& rows);
