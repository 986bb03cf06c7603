/*
 * Takes the session record through start, source, language, overlay and stop calls and reads it
 * back with view_session, while the doubles record captures and window refreshes. Tokens belong to
 * a lane and may only grow within a session; the generation belongs to the whole session and rises
 * when the language pair changes. Several tests empty the refresh list just before the call they
 * examine, because earlier calls can add to it. The last test covers a lock left by an exception.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/fatal.h"
#include "core/publish.h"
#include "core/session.h"
#include "recognition/ingest.h"
#include "tests/support/core_doubles.h"

using nlohmann::json;

namespace {

const Languages EN_ZH{Language::English, Language::Chinese};

class SessionTest : public ::testing::Test {
 protected:
  void start(uint64_t session, bool cc = false, Languages pair = EN_ZH, int channel = 0) {
    ASSERT_TRUE(start_session(cc, session, pair, shell.channels[channel]));
  }
  // Queues one final job on the lane by feeding a short spoken utterance and its silence.
  void queue_job(size_t lane, uint64_t token) {
    // The 2560 samples at 0.1 are the utterance and the 8000 zeros end it, which is what queues
    // the job. Both chunks need the lane's current token, or they are dropped as stale.
    std::vector<float> speech(320 * 8, 0.1f), silence(8000, 0.0f);
    on_audio_chunk(token, lane, speech);
    on_audio_chunk(token, lane, silence);
  }

  CoreDoubles doubles;
  TestShell shell;
};

TEST_F(SessionTest, StartInstallsAFreshRecordAndStartsAWorker) {
  // The counter is shared by the whole test process, so it is compared with its value before this
  // start.
  int before = WORKERS_STARTED.load();
  start(7, true);
  auto view = view_session();
  EXPECT_TRUE(view.running);
  EXPECT_EQ(view.session_id, 7u);
  EXPECT_EQ(view.tokens, (std::array<uint64_t, 2>{0, 0}));
  EXPECT_EQ(view.generation, 0u);
  EXPECT_EQ(view.pair, EN_ZH);
  EXPECT_TRUE(view.overlay_enabled);
  EXPECT_TRUE(doubles.overlay_refreshes.empty()) << "start never refreshes the window";
  // The worker runs on its own thread; the counter reaches one more soon after.
  while (WORKERS_STARTED.load() == before) std::this_thread::yield();
}

TEST_F(SessionTest, StartReplacesTheRunningRecordReleasingTheOldOneFirst) {
  start(1, true);
  ASSERT_TRUE(select_source(1, 0, 5, "pulse:a"));
  doubles.overlay_refreshes.clear();
  // The new session has its switch off, so the single refresh checked below must come from
  // releasing the old record.
  start(2, false);
  EXPECT_TRUE(doubles.captures[0]->requested.load()) << "the old capture is told to stop";
  ASSERT_EQ(doubles.overlay_refreshes.size(), 1u) << "the old switch was on: window blanked";
  EXPECT_EQ(doubles.overlay_refreshes[0], NO_ROWS);
  auto view = view_session();
  EXPECT_EQ(view.session_id, 2u);
  EXPECT_EQ(view.capturing, (std::array<bool, 2>{false, false}));
}

// A start that fails on either folder must do so before it touches the old record: session 3 stays
// in place after both attempts at session 4.
TEST_F(SessionTest, LookupFailuresLeaveTheRunningSessionAlone) {
  start(3);
  core_hooks().models_dir = [] { return Result<std::filesystem::path>(Error{"no data folder"}); };
  EXPECT_EQ(start_session(false, 4, EN_ZH, shell.channels[1]).error(), "no data folder");
  // This lookup has to succeed now, so that the next error can only come from the resource folder.
  core_hooks().models_dir = [] { return Result<std::filesystem::path>("/m"); };
  core_hooks().resource_dir = [] { return Result<std::filesystem::path>(Error{"no exe"}); };
  EXPECT_EQ(start_session(false, 4, EN_ZH, shell.channels[1]).error(), "no exe");
  EXPECT_EQ(view_session().session_id, 3u);
}

TEST_F(SessionTest, SourceActsOnlyForTheRunningSessionAndAGreaterToken) {
  // The lane is checked before the session: lane 2 is an error even with nothing running, while a
  // valid lane without a session is a quiet success.
  EXPECT_EQ(select_source(1, 2, 1, std::nullopt).error(), "Unknown source");
  EXPECT_TRUE(select_source(1, 0, 1, "pulse:x")) << "no session: success, nothing changes";
  start(1);
  EXPECT_EQ(select_source(1, 2, 1, std::nullopt).error(), "Unknown source");
  struct Case {
    uint64_t session, lane, token;
    bool accepted;
  };
  // The cases build on each other, so their order matters. Lane 0 reaches 3, refuses 3 and 2, then
  // takes 4; lane 1 counts on its own and takes 1 in between.
  const Case cases[] = {
      {1, 0, 0, false},  // token 0 is never greater
      {1, 0, 3, true},   {1, 0, 3, false},  // equal is not enough
      {1, 0, 2, false},  {2, 0, 9, false},  // another session's number
      {1, 1, 1, true},   {1, 0, 4, true},
  };
  std::array<uint64_t, 2> expected{0, 0};
  for (const auto& c : cases) {
    size_t starts = doubles.captures.size();
    // A refused request also returns success, so only the tokens and the number of captures
    // started tell the two outcomes apart.
    EXPECT_TRUE(select_source(c.session, c.lane, c.token, "pulse:dev"));
    if (c.accepted) expected[c.lane] = c.token;
    EXPECT_EQ(view_session().tokens, expected);
    EXPECT_EQ(doubles.captures.size(), starts + (c.accepted ? 1 : 0));
  }
}

TEST_F(SessionTest, SourceClearsTheLaneAndStopsItsCapture) {
  start(1, true);
  ASSERT_TRUE(select_source(1, 0, 1, "pulse:a"));
  ASSERT_TRUE(select_source(1, 1, 1, "pulse:b"));
  // One job on each lane, so that the count going from 2 to 1 shows that lane 1 kept its own.
  queue_job(0, 1);
  queue_job(1, 1);
  ASSERT_TRUE(apply_caption({1, 0, 1, 0}, CaptionRow{1000000, 1, "hi", std::nullopt, true}));
  ASSERT_EQ(view_session().jobs, 2u);
  doubles.overlay_refreshes.clear();

  // Without a device the lane's old capture is stopped and no new one takes its place, yet the
  // token still moves on to 2.
  ASSERT_TRUE(select_source(1, 0, 2, std::nullopt));
  auto view = view_session();
  EXPECT_TRUE(doubles.captures[0]->requested.load());
  EXPECT_FALSE(doubles.captures[1]->requested.load());
  EXPECT_EQ(view.capturing, (std::array<bool, 2>{false, true}));
  EXPECT_EQ(view.jobs, 1u) << "only the lane's own jobs are dropped";
  EXPECT_FALSE(view.rows[0].has_value());
  EXPECT_EQ(view.tokens[0], 2u);
  ASSERT_EQ(doubles.overlay_refreshes.size(), 1u);
  EXPECT_FALSE(doubles.overlay_refreshes[0][0].has_value());
}

TEST_F(SessionTest, SourceKeepsTheNewTokenWhenTheCaptureCannotStart) {
  start(1);
  core_hooks().start_capture = [](uint64_t, size_t, const std::string&) -> Result<CaptureHandle> {
    return Error{"Resource temporarily unavailable"};
  };
  // The token is kept although the capture failed. Asking again with 4 would be taken as not
  // greater and do nothing, so another attempt needs at least 5.
  EXPECT_EQ(select_source(1, 1, 4, "pulse:m").error(), "Resource temporarily unavailable");
  auto view = view_session();
  EXPECT_EQ(view.tokens[1], 4u);
  EXPECT_FALSE(view.capturing[1]);
}

TEST_F(SessionTest, LanguagesActsOnlyOnAChangedPair) {
  start(1, true, Languages{Language::English, std::nullopt});
  ASSERT_TRUE(select_source(1, 0, 1, "pulse:a"));
  queue_job(0, 1);
  doubles.overlay_refreshes.clear();

  set_languages(1, Languages{Language::English, std::nullopt});  // same pair
  set_languages(9, EN_ZH);                                       // another session
  EXPECT_EQ(view_session().generation, 0u);
  EXPECT_EQ(view_session().jobs, 1u);
  EXPECT_TRUE(doubles.overlay_refreshes.empty());

  // The generation goes from 0 to 1, which makes results begun under the old pair stale without
  // new tokens; the queued job is dropped and the capture runs on.
  set_languages(1, EN_ZH);  // a target where there was none is a change
  auto view = view_session();
  EXPECT_EQ(view.generation, 1u);
  EXPECT_EQ(view.jobs, 0u);
  EXPECT_EQ(view.pair, EN_ZH);
  EXPECT_EQ(view.tokens[0], 1u) << "tokens stay";
  EXPECT_TRUE(view.capturing[0]) << "captures stay";
  ASSERT_EQ(doubles.overlay_refreshes.size(), 1u);
  EXPECT_EQ(doubles.overlay_refreshes[0], NO_ROWS);
}

TEST_F(SessionTest, OverlayActsForAnyRunningSessionEvenWithoutAChange) {
  // With no session there is no record to hold the switch, so this call leaves no trace for the
  // next start.
  set_overlay(true);
  EXPECT_TRUE(doubles.overlay_refreshes.empty());
  start(1, false);
  EXPECT_FALSE(view_session().overlay_enabled) << "the next start takes its own cc";
  ASSERT_TRUE(select_source(1, 1, 1, std::nullopt));
  ASSERT_TRUE(apply_caption({1, 1, 1, 0}, CaptionRow{1000000, 5, "mic line", std::nullopt, false}));
  // Turning the switch on twice refreshes twice with the stored row, and turning it off sends
  // empty rows. The source and caption calls above add no refresh while the switch is off, so
  // exactly three are recorded.
  set_overlay(true);
  set_overlay(true);
  set_overlay(false);
  ASSERT_EQ(doubles.overlay_refreshes.size(), 3u);
  EXPECT_EQ(doubles.overlay_refreshes[0][1]->text, "mic line");
  EXPECT_EQ(doubles.overlay_refreshes[1][1]->text, "mic line");
  EXPECT_EQ(doubles.overlay_refreshes[2], NO_ROWS);
}

TEST_F(SessionTest, StopDropsTheRecordBlankingTheWindowOnlyWhenItIsOn) {
  stop_session();  // nothing running: nothing happens
  start(1, false);
  stop_session();
  EXPECT_TRUE(doubles.overlay_refreshes.empty());
  start(2, true);
  ASSERT_TRUE(select_source(2, 0, 1, "pulse:a"));
  doubles.overlay_refreshes.clear();
  stop_session();
  EXPECT_FALSE(view_session().running);
  // Session 1 never had a source, so the first capture belongs to session 2.
  EXPECT_TRUE(doubles.captures[0]->requested.load());
  ASSERT_EQ(doubles.overlay_refreshes.size(), 1u);
  EXPECT_EQ(doubles.overlay_refreshes[0], NO_ROWS);
}

TEST_F(SessionTest, AnAbandonedLockStopsEveryLaterTaker) {
  // The exception leaves the block while the lock is held, and that marks the session as
  // abandoned.
  EXPECT_THROW(
      {
        SessionLock lock;
        fatal("worker failed while holding the lock");
      },
      FatalError);
  EXPECT_TRUE(CURRENT_SESSION.abandoned.load());
  // These calls would do nothing without a running session. They throw here because the mark is
  // checked on taking the lock, before any test for a stale or missing session.
  EXPECT_THROW(stop_session(), FatalError);
  EXPECT_THROW(on_audio_chunk(0, 0, std::nullopt), FatalError);
  EXPECT_THROW(apply_caption({}, CaptionRow{}), FatalError);
  CURRENT_SESSION.abandoned.store(false);  // only so the fixture can tear down
}

}  // namespace
