/*
 * Feeds made-up audio to the segmenter and checks the chunks it cuts, then checks how those chunks
 * queue up as jobs. The segmenter tests call feed_segmenter on a state object of their own and
 * read its fields directly. The JobQueueTest cases go through on_audio_chunk into a running
 * session and read its jobs under the session lock. Lengths are in samples and a frame is 320, so
 * 25 quiet frames, which end an utterance, are 8000.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/session.h"
#include "recognition/ingest.h"
#include "recognition/segmenter.h"
#include "tests/support/core_doubles.h"

namespace {

std::vector<float> frames(size_t count, float value) {
  return std::vector<float>(count * FRAME_SAMPLES, value);
}
const float SPEECH = 0.1f;

// Feeds the blocks and returns the lengths of the chunks made, final ones marked with 'F'.
std::vector<std::string> feed_all(UtteranceSegmenter& s, const std::vector<std::vector<float>>& blocks) {
  std::vector<std::string> made;
  for (const auto& block : blocks) {
    for (const auto& chunk : feed_segmenter(s, block)) {
      made.push_back(std::to_string(chunk.samples.size()) + (chunk.final ? "F" : ""));
    }
  }
  return made;
}

// A frame of zeros but for two samples whose squares, summed and divided by 320, round to the
// threshold itself. No single sample does.
std::vector<float> frame_at_threshold() {
  // Rounding makes an exact hit a matter of luck, so this searches: each value of the second
  // sample gives a first sample by square root, and the floats around that are tried up to 199
  // steps either way. Should the root be of a negative number, the NaN never compares equal and
  // that round just passes.
  std::vector<float> frame(FRAME_SAMPLES, 0.0f);
  for (int k = 0; k < 2000; ++k) {
    frame[1] = k * 1e-4f;
    float up = std::sqrt(320.0f * SPEECH_ENERGY_THRESHOLD - frame[1] * frame[1]), down = up;
    for (int i = 0; i < 200; ++i) {
      for (float v : {up, down}) {
        frame[0] = v;
        if (frame_energy(frame.data()) == SPEECH_ENERGY_THRESHOLD) return frame;
      }
      up = std::nextafter(up, 1.0f);
      down = std::nextafter(down, 0.0f);
    }
  }
  ADD_FAILURE() << "no frame gives the threshold energy";
  return frame;
}

TEST(Segmenter, JoinsBlocksIntoWholeFrames) {
  UtteranceSegmenter s;
  feed_segmenter(s, std::vector<float>(100, 0.0f));
  EXPECT_EQ(s.pending.size(), 100u);
  EXPECT_TRUE(s.segment.empty());
  // Four blocks of 100 make 400 samples: one whole frame of 320 moves to the segment and 80 wait
  // for the next block.
  for (int i = 0; i < 3; ++i) feed_segmenter(s, std::vector<float>(100, 0.0f));
  EXPECT_EQ(s.segment.size(), 320u);
  EXPECT_EQ(s.pending.size(), 80u);
}

TEST(Segmenter, SpeechIsStrictlyAboveTheThresholdAndNeverNaN) {
  const std::vector<float> at = frame_at_threshold();
  // Raised float by float, as one step in a sample can round to the same energy.
  std::vector<float> above = at;
  while (frame_energy(above.data()) <= SPEECH_ENERGY_THRESHOLD) above[0] = std::nextafter(above[0], 1.0f);
  std::vector<float> nan_frame = frames(1, SPEECH);
  // A single NaN makes the energy of the whole frame NaN, which is not above any threshold.
  nan_frame[17] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> frame;
    bool speech;
  };
  const Case cases[] = {
      {"zeros", frames(1, 0.0f), false},
      {"energy exactly at the threshold", at, false},
      {"the least energy above it", above, true},
      {"a NaN sample", nan_frame, false},
      {"plain speech", frames(1, SPEECH), true},
  };
  for (const auto& c : cases) {
    UtteranceSegmenter s;
    feed_segmenter(s, c.frame);
    EXPECT_EQ(s.voiced, c.speech ? 320u : 0u) << c.what;
  }
}

TEST(Segmenter, SilenceKeepsOnlyThePreRoll) {
  UtteranceSegmenter s;
  EXPECT_TRUE(feed_all(s, {frames(500, 0.0f)}).empty());
  // 160000 zeros went in; silence before speech is cut back to the pre-roll and opens no
  // utterance.
  EXPECT_EQ(s.segment.size(), PRE_ROLL_SAMPLES);
  EXPECT_EQ(s.utterance, 0u);
}

TEST(Segmenter, UtteranceEndings) {
  struct Case {
    const char* what;
    std::vector<std::vector<float>> blocks;
    std::vector<std::string> chunks;
    uint64_t utterance_after;
    size_t segment_after;
  };
  // Seven speech frames (2240 samples) are enough for a chunk, six are not, though both use up the
  // number. In the last row the 319 pending samples and one zero form an eighth speech frame; the
  // 8319 zeros left hold 25 quiet frames, so the chunk is 2560 + 8000 = 10560. With only 8000
  // zeros, 24 quiet frames would follow and it would stay open.
  const Case cases[] = {
      {"six speech frames then 25 quiet frames: no chunk, number used up",
       {frames(6, SPEECH), frames(25, 0.0f)}, {}, 1, 0},
      {"seven speech frames after a full pre-roll: one final of 3200 + 2240 + 8000",
       {frames(10, 0.0f), frames(7, SPEECH), frames(24, 0.0f), frames(1, 0.0f)}, {"13440F"}, 1, 0},
      {"seven speech frames, 24 quiet frames: still open",
       {frames(10, 0.0f), frames(7, SPEECH), frames(24, 0.0f)}, {}, 0, 3200 + 2240 + 7680},
      {"8000 zeros end it when nothing is pending",
       {frames(7, SPEECH), std::vector<float>(8000, 0.0f)}, {"10240F"}, 1, 0},
      {"8320 zeros end it whatever remainder was pending",
       {frames(7, SPEECH), std::vector<float>(319, SPEECH), std::vector<float>(8320, 0.0f)},
       {"10560F"}, 1, 0},
  };
  for (const auto& c : cases) {
    UtteranceSegmenter s;
    EXPECT_EQ(feed_all(s, c.blocks), c.chunks) << c.what;
    EXPECT_EQ(s.utterance, c.utterance_after) << c.what;
    EXPECT_EQ(s.segment.size(), c.segment_after) << c.what;
  }
}

TEST(Segmenter, ContinuousSpeechMakesPartialsAtFixedStepsAndCutsAtSevenSeconds) {
  UtteranceSegmenter s;
  // 12 quiet frames are cut to a pre-roll of 3200. 35 speech frames then reach 14400, each further
  // 60 add 19200, and the 340th reaches 112000, leaving one frame of the 341.
  feed_segmenter(s, frames(12, 0.0f));
  EXPECT_EQ(feed_all(s, {frames(341, SPEECH)}),
            (std::vector<std::string>{"14400", "33600", "52800", "72000", "91200", "110400",
                                      "112000F"}));
  EXPECT_EQ(s.utterance, 1u);
  EXPECT_EQ(s.segment.size(), 320u) << "the next frame starts the next utterance, no pre-roll";
  EXPECT_EQ(s.voiced, 320u);
}

TEST(Segmenter, PartialsComeOnlyOnSpeechFrames) {
  UtteranceSegmenter s;
  feed_segmenter(s, frames(10, 0.0f));
  // 14400 on a speech frame, then up to 33280, one quiet frame reaches 33600.
  auto made = feed_all(s, {frames(35, SPEECH), frames(59, SPEECH), frames(1, 0.0f),
                           frames(1, SPEECH)});
  // The partial due at 33600 falls on a quiet frame, so it waits for the next speech frame and
  // comes out at 33920.
  EXPECT_EQ(made, (std::vector<std::string>{"14400", "33920"}));
}

TEST(Segmenter, ResetAndAdvance) {
  UtteranceSegmenter s;
  // Ends utterance 0, opens utterance 1 with three speech frames and leaves two samples pending,
  // so there is state to clear.
  feed_all(s, {frames(7, SPEECH), frames(25, 0.0f), frames(3, SPEECH), {1.0f, 2.0f}});
  ASSERT_EQ(s.utterance, 1u);
  advance_segmenter(s);
  EXPECT_EQ(s.utterance, 2u);
  EXPECT_TRUE(s.segment.empty() && s.pending.empty());
  EXPECT_EQ(s.voiced + s.silence_run + s.last_emit_len, 0u);
  reset_segmenter(s);
  EXPECT_EQ(s.utterance, 0u);
}

class JobQueueTest : public ::testing::Test {
 protected:
  // Session token 1 with a source on both lanes; on_audio_chunk has to carry the same token.
  void SetUp() override {
    ASSERT_TRUE(start_session(false, 1, {Language::English, std::nullopt}, shell.channels[0]));
    ASSERT_TRUE(select_source(1, 0, 1, std::nullopt));
    ASSERT_TRUE(select_source(1, 1, 1, std::nullopt));
  }
  void utterance(size_t lane) {
    // 8 speech and 25 quiet frames make one final job of 10560 samples, too short for a partial at
    // 14400. The segment is empty afterwards, so the next call gives the same length.
    on_audio_chunk(1, lane, frames(8, SPEECH));
    on_audio_chunk(1, lane, frames(25, 0.0f));
  }
  // lane:utterance:samples[F] for each queued job, front first
  std::vector<std::string> queue() {
    // Held until the return, so the list is read as one consistent state. A session must be
    // running.
    SessionLock lock;
    std::vector<std::string> jobs;
    for (const auto& job : lock.session()->jobs) {
      jobs.push_back(std::to_string(job.lane) + ":" + std::to_string(job.utterance) + ":" +
                     std::to_string(job.samples.size()) + (job.final ? "F" : ""));
    }
    return jobs;
  }
  CoreDoubles doubles;
  TestShell shell;
};

TEST_F(JobQueueTest, AFullQueueDropsItsOldestJobEvenAFinalOne) {
  // Nine utterances are numbered 0 to 8; number 0 is the one pushed out.
  for (int i = 0; i < 9; ++i) utterance(0);
  auto jobs = queue();
  ASSERT_EQ(jobs.size(), MAX_QUEUED_JOBS);
  EXPECT_EQ(jobs.front(), "0:1:10560F");
  EXPECT_EQ(jobs.back(), "0:8:10560F");
}

TEST_F(JobQueueTest, ANewerPartialReplacesTheOlderAndGoesToTheBack) {
  on_audio_chunk(1, 0, frames(45, SPEECH));  // partial at 14400
  utterance(1);
  on_audio_chunk(1, 0, frames(60, SPEECH));  // partial at 33600 supersedes it
  // Lane 0 is still in utterance 0: 45 + 60 frames are 33600 samples, which include the 14400 of
  // the partial replaced.
  EXPECT_EQ(queue(), (std::vector<std::string>{"1:0:10560F", "0:0:33600"}));
}

TEST_F(JobQueueTest, AudioWithAStaleTokenOrNoSessionIsDropped) {
  // 60 speech frames would pass the 14400 mark and queue a partial if they were accepted.
  on_audio_chunk(0, 0, frames(60, SPEECH));
  on_audio_chunk(2, 1, frames(60, SPEECH));
  EXPECT_TRUE(queue().empty());
  stop_session();
  on_audio_chunk(1, 0, frames(60, SPEECH));
  // queue() needs a session, so after the stop the check is on what the channel received.
  EXPECT_TRUE(shell.channels[0]->bodies().empty());
}

TEST(JobQueue, SupersedeAndDropKeepTheOrderOfTheRest) {
  JobQueue jobs;
  for (auto [lane, utterance] : {std::pair{0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 1}}) {
    jobs.push_back(CaptionJob{size_t(lane), {}, uint64_t(utterance), false});
  }
  // Removes both jobs of lane 0, utterance 1, the first and the last, leaving 1:1, 0:2 and 1:2.
  // The checks pack lane and utterance into one number, so 11 is lane 1, utterance 1.
  supersede_jobs(jobs, 0, 1);
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].lane * 10 + jobs[0].utterance, 11u);
  EXPECT_EQ(jobs[1].lane * 10 + jobs[1].utterance, 2u);
  drop_lane_jobs(jobs, 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].utterance, 2u);
}

}  // namespace
