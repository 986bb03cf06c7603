/*
 * Encodes captions as JSON and delivers them to the page and the caption window. The worker enters
 * through apply_caption, which takes the session lock and compares its snapshot with the live
 * record. publish_row then stores, shows and sends the row under that same lock, so no session
 * command can slip in between.
 */
#include "core/publish.h"

#include <nlohmann/json.hpp>

namespace {

using ordered_json = nlohmann::ordered_json;

ordered_json row_json(const CaptionRow& row) {
  ordered_json json;
  json["id"] = row.id;
  json["rev"] = row.rev;
  json["text"] = row.text;
  // A missing translation is written as null, so the key is present in every row.
  json["translation"] = row.translation ? ordered_json(*row.translation) : ordered_json(nullptr);
  json["final"] = row.final;
  return json;
}

std::string dump(const ordered_json& json) {
  // Invalid UTF-8 cannot reach here in practice; replacing keeps encoding infallible.
  return json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string encode_caption_row(const CaptionRow& row) { return dump(row_json(row)); }

std::string encode_caption_message(const CaptionMessage& message) {
  ordered_json json;
  json["session"] = message.session;
  json["token"] = message.token;
  json["source"] = message.source;
  if (message.status) json["status"] = *message.status;
  if (message.row) json["row"] = row_json(*message.row);
  return dump(json);
}

void publish_row(CaptionSession& record, size_t lane, std::optional<CaptionRow> row,
                 std::optional<std::string> status) {
  record.rows[lane] = row;
  if (record.overlay_enabled) refresh_overlay(record.rows);
  // The row was copied into the record above, so it can be moved into the message here.
  CaptionMessage message{record.session_id, record.tokens[lane],
                         std::string(lane_source_name(lane)), std::move(status), std::move(row)};
  // A failed send is dropped: the page has gone, and nothing waits for the message.
  if (record.output) (void)record.output->send(encode_caption_message(message));
}

bool apply_caption(const CaptionSnapshot& snapshot, const CaptionRow& row) {
  SessionLock lock;
  auto& record = lock.session();
  // The token exposes a changed source, the generation a changed language pair: a row begun at
  // generation 3 is dropped once set_languages has made it 4.
  if (!record || record->session_id != snapshot.session ||
      record->tokens[snapshot.lane] != snapshot.token ||
      record->generation != snapshot.generation) {
    return false;
  }
  publish_row(*record, snapshot.lane, row, std::nullopt);
  return row.final || record->jobs.empty();
}
