/*
 * Tests the path from an audio callback to the capture thread: a buffer of interleaved samples is
 * mixed down to mono and sent as one message into a bounded queue, and a stream error is sent as a
 * failure notice into such a queue too. Receiving yields a block, a failure, a time-out or a
 * closed queue. Sender and receiver share the test's thread, so a zero time-out is enough to read
 * what was sent, and a time-out proves the queue empty.
 */
#include "audio/stream_callbacks.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A receipt of another kind records a failure and reads as an empty block, so a test that expects
// an empty block still fails on a time-out.
std::vector<float> mono_of(const Receipt& receipt) {
  auto* block = std::get_if<Samples>(&receipt);
  EXPECT_NE(block, nullptr);
  return block ? block->samples : std::vector<float>{};
}

TEST(DownmixTest, SixteenBitStereoIsExact) {
  std::vector<int16_t> samples{32767, -32768, 16384, 16384};
  auto mono = downmix_to_mono(std::span<const int16_t>(samples), 2);
  ASSERT_EQ(mono.size(), 2u);
  // 32767 and -32768 add up to -1; divided by 32768 and by 2 channels that is -1/65536, which a
  // float holds exactly.
  EXPECT_EQ(mono[0], -1.52587890625e-05f);
  EXPECT_EQ(mono[1], 0.5f);
}

TEST(DownmixTest, ThirtyTwoBitExtremesReachPlusAndMinusOne) {
  // As a float 2147483647 rounds up to 2^31, so scaling by 2^31 gives exactly 1.
  std::vector<int32_t> samples{2147483647, -2147483647 - 1, 0};
  auto mono = downmix_to_mono(std::span<const int32_t>(samples), 1);
  EXPECT_EQ(mono, (std::vector<float>{1.0f, -1.0f, 0.0f}));
}

TEST(DownmixTest, FloatChannelsAreAddedInOrderFromNegativeZero) {
  // In channel order the 1 is lost against 1e8; cancelling the large values first would keep it.
  std::vector<float> samples{1e8f, 1.0f, -1e8f, -0.0f, -0.0f, -0.0f, 0.25f, 0.5f, 0.75f};
  auto mono = downmix_to_mono(std::span<const float>(samples), 3);
  ASSERT_EQ(mono.size(), 3u);
  // Floats near 1e8 lie 8 apart, so 1e8 + 1 falls back to 1e8 and the sum ends at 0; the other
  // order would give 1/3.
  EXPECT_EQ(mono[0], 0.0f);
  // Only a sum that starts at -0.0 keeps the sign, as 0.0 + -0.0 is 0.0; an equality check can't
  // tell the two zeros apart.
  EXPECT_TRUE(std::signbit(mono[1])) << "all negative zeros stay negative zero";
  EXPECT_EQ(mono[2], 0.5f);
}

TEST(DownmixTest, TrailingPartialFrameIsIgnored) {
  struct Case {
    std::vector<int16_t> samples;
    size_t channels;
    size_t frames;
  };
  for (const auto& c : std::vector<Case>{
           {{1, 2, 3, 4, 5}, 2, 2}, {{7}, 2, 0}, {{}, 1, 0}, {{1, 2, 3, 4, 5, 6, 7}, 6, 1}}) {
    EXPECT_EQ(downmix_to_mono(std::span<const int16_t>(c.samples), c.channels).size(), c.frames)
        << c.samples.size() << " samples, " << c.channels << " channels";
  }
}

TEST(StreamDataTest, EveryBufferBecomesOneMessageEvenWhenEmpty) {
  auto [sender, receiver] = make_block_queue(CAPTURE_QUEUE_CAPACITY);
  StreamDataState state{sender, 2};
  // One sample is half a stereo frame, so its block is empty yet still sent; 1 << 30 is half of
  // 2^31, hence 0.5 from the next buffer.
  std::vector<int32_t> one_sample{5};
  std::vector<int32_t> frame{1 << 30, 1 << 30};
  on_stream_data(state, std::span<const int32_t>(one_sample));
  on_stream_data(state, std::span<const int32_t>(frame));
  EXPECT_TRUE(mono_of(receiver.receive(std::chrono::milliseconds(0))).empty());
  EXPECT_EQ(mono_of(receiver.receive(std::chrono::milliseconds(0))), std::vector<float>{0.5f});
  EXPECT_TRUE(
      std::holds_alternative<QueueTimedOut>(receiver.receive(std::chrono::milliseconds(0))));
}

TEST(StreamDataTest, TheThirtyThirdWaitingBlockIsDiscarded) {
  auto [sender, receiver] = make_block_queue(CAPTURE_QUEUE_CAPACITY);
  StreamDataState state{sender, 1};
  for (int i = 1; i <= 33; ++i) {
    std::vector<float> buffer{static_cast<float>(i)};
    on_stream_data(state, std::span<const float>(buffer));
  }
  // The newest block is the one lost: 1 to 32 come out in order and 33 never does, as sending to a
  // full queue doesn't wait.
  for (int i = 1; i <= 32; ++i) {
    EXPECT_EQ(mono_of(receiver.receive(std::chrono::milliseconds(0))),
              std::vector<float>{static_cast<float>(i)});
  }
  EXPECT_TRUE(
      std::holds_alternative<QueueTimedOut>(receiver.receive(std::chrono::milliseconds(0))));
}

TEST(StreamErrorTest, XrunsAreIgnoredAndOtherErrorsFailTheStream) {
  auto [sender, receiver] = make_block_queue(CAPTURE_QUEUE_CAPACITY);
  StreamErrorState state{sender};
  CaptureStderr();
  on_stream_error(state, StreamError{StreamError::Kind::BufferXrun, "overrun"});
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(
      std::holds_alternative<QueueTimedOut>(receiver.receive(std::chrono::milliseconds(0))));

  CaptureStderr();
  on_stream_error(state, StreamError{StreamError::Kind::Failure, "Entity killed"});
  on_stream_error(state, StreamError{StreamError::Kind::Failure, "Connection terminated"});
  EXPECT_EQ(GetCapturedStderr(), "PulseAudio: Entity killed\nPulseAudio: Connection terminated\n");
  EXPECT_TRUE(std::holds_alternative<StreamFailed>(receiver.receive(std::chrono::milliseconds(0))));
  EXPECT_TRUE(std::holds_alternative<StreamFailed>(receiver.receive(std::chrono::milliseconds(0))));
}

TEST(StreamErrorTest, ANoticeIntoAFullQueueIsLostButTheLineIsWritten) {
  auto [sender, receiver] = make_block_queue(1);
  ASSERT_TRUE(sender.try_send(Samples{}));
  CaptureStderr();
  on_stream_error(StreamErrorState{sender}, StreamError{StreamError::Kind::Failure, "gone"});
  EXPECT_EQ(GetCapturedStderr(), "PulseAudio: gone\n");
  EXPECT_TRUE(std::holds_alternative<Samples>(receiver.receive(std::chrono::milliseconds(0))));
  EXPECT_TRUE(
      std::holds_alternative<QueueTimedOut>(receiver.receive(std::chrono::milliseconds(0))));
}

TEST(BlockQueueTest, ClosesWhenEverySenderIsGoneAndTheQueueIsEmpty) {
  auto [sender, receiver] = make_block_queue(4);
  {
    BlockSender second = sender;
    // Moving takes the sender's place instead of adding one, so at the end of this scope both live
    // senders are gone, and the queued notice still comes out before the closed state.
    BlockSender moved = std::move(sender);
    ASSERT_TRUE(second.try_send(StreamFailed{}));
  }
  EXPECT_TRUE(std::holds_alternative<StreamFailed>(receiver.receive(std::chrono::milliseconds(0))));
  EXPECT_TRUE(std::holds_alternative<QueueClosed>(receiver.receive(std::chrono::seconds(5))));
}

TEST(BlockQueueTest, SendingFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_block_queue(4);
  { BlockReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.try_send(Samples{}));
}

TEST(DataCallbackTest, OnlyTheThreeAcceptedTypesGetACallback) {
  auto [sender, receiver] = make_block_queue(4);
  for (auto type : {SampleType::I16, SampleType::I32, SampleType::F32}) {
    EXPECT_TRUE(make_data_callback(type, StreamDataState{sender, 1}).has_value());
  }
  for (auto type : {SampleType::I8, SampleType::I24, SampleType::U8, SampleType::U16,
                    SampleType::I64, SampleType::F64}) {
    EXPECT_FALSE(make_data_callback(type, StreamDataState{sender, 1}).has_value())
        << sample_type_name(type);
  }
}

}  // namespace
