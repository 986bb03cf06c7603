/*
 * Feeds a lane's audio to its segmenter and queues the resulting chunks for the workers, with the
 * token check and the queue changes under one SessionLock.
 */
#include "recognition/ingest.h"

#include <string>

#include "core/publish.h"
#include "core/session.h"
#include "recognition/segmenter.h"

void on_audio_chunk(uint64_t token, size_t lane, std::optional<std::span<const float>> samples) {
  SessionLock lock;
  auto& record = lock.session();
  if (!record || record->tokens[lane] != token) return;
  if (!samples) {
    publish_row(*record, lane, std::nullopt, std::string(CAPTURE_UNAVAILABLE_STATUS));
    return;
  }
  for (auto& chunk : feed_segmenter(record->lanes[lane], *samples)) {
    supersede_jobs(record->jobs, lane, chunk.utterance);
    // A full queue gives up the job at its front, whichever lane it belongs to.
    if (record->jobs.size() >= MAX_QUEUED_JOBS) record->jobs.pop_front();
    record->jobs.push_back(CaptionJob{lane, std::move(chunk.samples), chunk.utterance, chunk.final});
    WORKER_WAKE.notify_all();
  }
}
