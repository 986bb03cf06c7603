// Many threads through the session at once: feeders for both lanes, a command thread issuing
// random session commands, and a consumer that pops jobs and publishes results the way the
// worker does. Every message is checked against the live record at the moment it is sent, so a
// stale session, token or generation that slips through fails the test; ThreadSanitizer
// watches the locking.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/publish.h"
#include "recognition/ingest.h"
#include "tests/support/core_doubles.h"

using nlohmann::json;

namespace {

// Rises for each row message whose session, token and channel matched, even when its text or id
// then proves wrong. The closing check needs it above zero.
std::atomic<int> checked_rows{0};
std::atomic<int> violations{0};

// Sends run under the session lock, so the channel can look at the record directly.
class CheckingChannel : public MessageChannel {
 public:
  // Reads CURRENT_SESSION without a SessionLock because the sender already holds the lock.
  // Comparing the channel pointer catches a message to an earlier session's channel even when the
  // session number repeats, which is common with ids 1 to 3.
  Status send(std::string body) override {
    auto message = json::parse(body);
    auto& record = CURRENT_SESSION.session;
    size_t lane = message["source"] == "system" ? 0 : 1;
    bool current = record && record->output.get() == this &&
                   record->session_id == message["session"].get<uint64_t>() &&
                   record->tokens[lane] == message["token"].get<uint64_t>();
    if (current && message.contains("row")) {
      // The consumer builds ids as token * ROW_ID_STRIDE + utterance, so the division gives the
      // token back as long as the utterance number stays below the stride.
      const auto& row = message["row"];
      // The consumer writes the generation it popped under into the text.
      current = row["text"] == "g" + std::to_string(record->generation) &&
                row["id"].get<uint64_t>() / ROW_ID_STRIDE == record->tokens[lane];
      checked_rows.fetch_add(1);
    }
    if (!current) {
      violations.fetch_add(1);
      ADD_FAILURE() << body << " record gen " << (record ? record->generation : 0);
    }
    return {};
  }
};

// Takes the job and its snapshot under one lock, so the session, token and generation belong
// together. The lock is gone when the caller publishes, so the snapshot may be stale by then. With
// no session or an empty queue, job is left untouched.
std::optional<CaptionSnapshot> pop_job(CaptionJob& job) {
  SessionLock lock;
  auto& record = lock.session();
  if (!record || record->jobs.empty()) return std::nullopt;
  job = std::move(record->jobs.front());
  record->jobs.pop_front();
  return CaptionSnapshot{record->session_id, job.lane, record->tokens[job.lane],
                         record->generation};
}

uint64_t current_token(size_t lane) {
  SessionLock lock;
  return lock.session() ? lock.session()->tokens[lane] : 0;
}

TEST(SessionStress, NoStaleMessageIsEverSent) {
  CoreDoubles doubles;
  core_hooks().refresh_overlay = [](const CaptionRows&) {};
  CommandShell shell;
  shell.resolve_channel = [](const std::string&) -> Result<ChannelHandle> {
    return ChannelHandle(std::make_shared<CheckingChannel>());
  };
  // Tasks run inline on the thread that dispatches the command, so they add no thread of their
  // own.
  shell.run_task = [](std::function<void()> task) { task(); };

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (size_t lane = 0; lane < LANE_COUNT; ++lane) {
    threads.emplace_back([&, lane] {
      std::minstd_rand random(lane + 1);
      std::vector<float> speech(960, 0.1f), quiet(960, 0.0f);
      for (int block = 0; !done.load(); ++block) {
        // One block in eight carries the token before the current one. Without a session the 0
        // wraps to the largest uint64_t, which is just as wrong a token.
        uint64_t token = current_token(lane) - (random() % 8 == 0 ? 1 : 0);
        // The pattern repeats every 90 blocks: 0 to 59 are speech and 60 to 89 are quiet. Block 75
        // gives 75 / 30 = 2, so it is quiet.
        on_audio_chunk(token, lane, (block / 30) % 3 == 2 ? quiet : speech);
        if (random() % 500 == 0) on_audio_chunk(token, lane, std::nullopt);
      }
    });
  }
  threads.emplace_back([&] {
    CaptionJob job;
    std::optional<std::pair<CaptionSnapshot, CaptionRow>> old;
    while (!done.load()) {
      auto snapshot = pop_job(job);
      if (!snapshot) {
        std::this_thread::yield();
        continue;
      }
      CaptionRow row{snapshot->token * ROW_ID_STRIDE + job.utterance, job.samples.size(),
                     "g" + std::to_string(snapshot->generation), std::nullopt, job.final};
      // The translated row goes out under the same snapshot, and a command may have changed the
      // session between the two calls.
      if (apply_caption(*snapshot, row)) {
        row.translation = "t";
        apply_caption(*snapshot, row);
      }
      if (old) apply_caption(old->first, old->second);  // most have gone stale meanwhile
      old.emplace(*snapshot, row);
    }
  });

  std::minstd_rand random(99);
  std::array<uint64_t, 2> tokens{};
  const json pairs[] = {{{"from", "en"}, {"to", "zh"}}, {{"from", "zh"}}, json::array({"en", nullptr})};
  auto answer = [](Result<json>) {};
  for (int step = 0; step < 4000; ++step) {
    // Three ids for all steps make both wrong-session commands and reused session numbers
    // frequent.
    uint64_t session = 1 + random() % 3;
    switch (random() % 10) {
      case 0:
        tokens = {};
        dispatch_command({"start",
                          {{"cc", random() % 2 == 0}, {"session", session},
                           {"pair", pairs[random() % 3]}, {"output", "new"}},
                          answer},
                         shell);
        break;
      case 1: dispatch_command({"stop", json::object(), answer}, shell); break;
      case 2:
        dispatch_command({"languages", {{"session", session}, {"pair", pairs[random() % 3]}}, answer},
                         shell);
        break;
      case 3: dispatch_command({"overlay", {{"enabled", random() % 2 == 0}}, answer}, shell); break;
      default: {
        size_t lane = random() % 2;
        // One source command in four repeats the lane's last token instead of raising it.
        tokens[lane] += random() % 4 == 0 ? 0 : 1;
        dispatch_command({"source",
                          {{"session", session}, {"lane", lane}, {"token", tokens[lane]},
                           {"uid", random() % 3 == 0 ? json(nullptr) : json("pulse:dev")}},
                          answer},
                         shell);
      }
    }
    if (step % 8 == 0) std::this_thread::yield();
  }
  // The feeders and the consumer loop until this is set, so it must come before the joins.
  done.store(true);
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(checked_rows.load(), 0) << "the run published no row at all";
}

}  // namespace
