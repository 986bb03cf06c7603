// Caption messages: their exact JSON form, and how a lane's row or status reaches the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/session.h"
#include "core/types.h"

// What the worker read under the lock when it popped a job.
struct CaptionSnapshot {
  uint64_t session = 0;
  size_t lane = 0;
  uint64_t token = 0;
  uint64_t generation = 0;
};

// Compact JSON, keys in field order, absent status and row left out.
std::string encode_caption_row(const CaptionRow& row);
std::string encode_caption_message(const CaptionMessage& message);

// Stores the lane's row (none for a status), refreshes the caption window when it is on and
// sends one message. The caller holds the session lock.
void publish_row(CaptionSession& record, size_t lane, std::optional<CaptionRow> row,
                 std::optional<std::string> status);

// The worker's publish step: drops the row when the session, the lane's token or the language
// generation changed since the snapshot. True when the row was published and is final, or no
// job waits.
bool apply_caption(const CaptionSnapshot& snapshot, const CaptionRow& row);
