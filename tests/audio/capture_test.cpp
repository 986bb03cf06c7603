/*
 * Runs the capture thread against a scripted audio layer and checks what reaches the sink and
 * standard error. A test pushes buffers into the layer, the capture thread converts them and calls
 * the recorder, and the test waits on the recorder before it compares. Waits on conditions set the
 * order between the threads; fixed sleeps serve only to show that nothing more arrives. The cases
 * cover opening errors, conversion, stream failures, the silence flush, the bounded queue and
 * stopping.
 */
#include "audio/capture.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <future>
#include <thread>

#include "tests/audio/audio_recorder.h"
#include "tests/audio/fake_audio_layer.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Long enough for several empty polls of the capture thread.
constexpr auto QUIET_SPELL = std::chrono::milliseconds(350);

FakeAudioLayer scripted_layer() {
  FakeAudioLayer layer;
  // Each endpoint sets up one outcome of opening. The first has no identifier, and "noformat" is
  // left out of the formats below, so that asking for its format fails.
  layer.endpoint_list = {
      AudioEndpoint{std::nullopt, AudioDirection::Input, "unreadable"},
      output_endpoint("speakers", "Speakers"),
      output_endpoint("speakers16", "Speakers at 16 kHz"),
      input_endpoint("mic", "Microphone"),
      input_endpoint("usb:mic:2", "USB Microphone"),
      input_endpoint("noformat", "No format"),
      input_endpoint("rate0", "Rate zero"),
      input_endpoint("i24", "Studio"),
      input_endpoint("u8", "Old"),
  };
  layer.formats.emplace("speakers", StreamFormat{2, 48000, SampleType::F32});
  layer.formats.emplace("speakers16", StreamFormat{2, 16000, SampleType::I32});
  layer.formats.emplace("mic", StreamFormat{1, 16000, SampleType::I16});
  layer.formats.emplace("usb:mic:2", StreamFormat{1, 48000, SampleType::F32});
  // This endpoint does have a format, so opening it gets past the format lookup and ends at the
  // check of the sample rate.
  layer.formats.emplace("rate0", StreamFormat{1, 0, SampleType::I16});
  layer.formats.emplace("i24", StreamFormat{2, 48000, SampleType::I24});
  layer.formats.emplace("u8", StreamFormat{1, 8000, SampleType::U8});
  return layer;
}

// Gives consecutive values, so ramp(1000, 1000) continues the signal where ramp(1000, 0) ended.
std::vector<float> ramp(size_t count, float first) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = first + static_cast<float>(i);
  return samples;
}

// One capture thread on the scripted layer, stopped and joined at the end.
struct CaptureRun {
  FakeAudioLayer layer = scripted_layer();
  AudioRecorder recorder;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::thread thread;

  void start(size_t lane, const std::string& uid, uint64_t token = 7) {
    // The thread uses this object's layer and recorder by reference, so it has to be joined before
    // they are destroyed.
    thread = std::thread([this, lane, uid, token] {
      capture_thread(CaptureLinks{layer, recorder.sink()}, token, lane, uid, stop);
    });
    // A push needs a running stream, so start() returns only once the layer reports one. A failed
    // assertion here leaves start() but not the calling test.
    ASSERT_TRUE(layer.await_started());
  }
  // May be called repeatedly, or after a test has joined the thread itself, thanks to the
  // joinable() check. A delivery still held by the recorder must be released first, or the join
  // never returns.
  void finish() {
    stop->requested.store(true);
    if (thread.joinable()) thread.join();
  }
  ~CaptureRun() { finish(); }
};

// SIZE_MAX marks a failed lane, so it can't be confused with an empty buffer, which gives 0.
std::vector<size_t> lengths(const std::vector<Delivery>& deliveries) {
  std::vector<size_t> result;
  for (const auto& d : deliveries) result.push_back(d.samples ? d.samples->size() : SIZE_MAX);
  return result;
}

// A failed lane doesn't count as silence, while an empty buffer does.
bool all_zero(const Delivery& delivery) {
  if (!delivery.samples) return false;
  for (float s : *delivery.samples) {
    if (s != 0.0f) return false;
  }
  return true;
}

TEST(CaptureErrorTest, EveryOpeningErrorEndsTheLaneWithOneLineAndNoSamples) {
  struct Case {
    // Lane 0 expects an output endpoint and lane 1 an input, so "pulse:mic" on lane 0 and
    // "pulse:speakers" on lane 1 are mismatches.
    size_t lane;
    std::string uid;
    std::function<void(FakeAudioLayer&)> script;
    std::string text;
  };
  auto none = [](FakeAudioLayer&) {};
  // Only the host ignores case: "pulse:MIC" finds no device. "pulse:" does parse, but its empty
  // identifier matches no endpoint.
  const std::vector<Case> cases = {
      {1, "pulse", none, "failed to parse device ID \"pulse\": expected \"host:device_id\" format"},
      {1, "wasapi:mic", none, "host \"wasapi\" is not supported on this platform"},
      {1, "pulses:mic", none, "host \"pulses\" is not supported on this platform"},
      {1, ":mic", none, "host \"\" is not supported on this platform"},
      {1, "pulse:nothing", none, "Device unavailable"},
      {1, "pulse:", none, "Device unavailable"},
      {1, "pulse:MIC", none, "Device unavailable"},
      {1, "pulse:mic", [](FakeAudioLayer& l) { l.enumeration_fails = true; }, "Device unavailable"},
      {0, "pulse:mic", none, "Device does not support output"},
      {1, "pulse:speakers", none, "Device does not support input"},
      {1, "pulse:noformat", none, "No such entity"},
      {1, "pulse:rate0", none, "Sample rates must be positive"},
      {1, "pulse:i24", none, "Unsupported format i24"},
      {1, "pulse:u8", none, "Unsupported format u8"},
      {1, "pulse:mic", [](FakeAudioLayer& l) { l.build_error = "Access denied"; }, "Access denied"},
      {0, "pulse:speakers", [](FakeAudioLayer& l) { l.start_error = "Bad state"; }, "Bad state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid + " on lane " + std::to_string(c.lane));
    FakeAudioLayer layer = scripted_layer();
    c.script(layer);
    AudioRecorder recorder;
    CaptureStderr();
    // Runs on the test's own thread, since an opening error makes the function return without a
    // stop request. The captured output is therefore complete when it is read.
    capture_thread(CaptureLinks{layer, recorder.sink()}, 42, c.lane, c.uid,
                   std::make_shared<StopSignal>());
    EXPECT_EQ(GetCapturedStderr(), "Capture " + std::to_string(c.lane) + ": " + c.text + "\n");
    auto deliveries = recorder.deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].token, 42u);
    EXPECT_EQ(deliveries[0].lane, c.lane);
    EXPECT_FALSE(deliveries[0].samples.has_value());
  }
}

TEST(CaptureTest, TheHostIsMatchedIgnoringCaseAndTheIdentifierKeepsItsColons) {
  for (std::string uid : {"PuLsE:usb:mic:2", "pulse:usb:mic:2"}) {
    CaptureRun run;
    run.start(1, uid);
    // At 48 kHz, 960 frames become 960 / 3 = 320 samples at 16 kHz, just enough for one delivery.
    ASSERT_TRUE(run.layer.push(ramp(960, 0)));
    ASSERT_TRUE(run.recorder.await_count(1));
    EXPECT_EQ(lengths(run.recorder.deliveries()), std::vector<size_t>{320});
  }
}

TEST(CaptureTest, At16kHzEveryBufferIsHandedOverUnchanged) {
  CaptureRun run;
  run.start(1, "pulse:mic", 9);
  ASSERT_TRUE(run.layer.push(std::vector<int16_t>{16384, -16384, 8192}));
  // An empty buffer is delivered too, so the count below reaches 3 and the lengths contain a 0.
  ASSERT_TRUE(run.layer.push(std::vector<int16_t>{}));
  ASSERT_TRUE(run.layer.push(std::vector<int16_t>(1234, 0)));
  ASSERT_TRUE(run.recorder.await_count(3));
  auto deliveries = run.recorder.deliveries();
  // 16-bit samples are divided by 32768: 16384 gives 0.5 and 8192 gives 0.25.
  EXPECT_EQ(deliveries[0].samples, (std::vector<float>{0.5f, -0.5f, 0.25f}));
  EXPECT_EQ(lengths(deliveries), (std::vector<size_t>{3, 0, 1234}));
  for (const auto& d : deliveries) {
    EXPECT_EQ(d.token, 9u);
    EXPECT_EQ(d.lane, 1u);
  }
}

TEST(CaptureTest, At48kHzWholeBlocksAreConvertedAndTheRestCarriedOver) {
  CaptureRun run;
  run.start(1, "pulse:usb:mic:2");
  // 1000 frames are one block of 960 with 40 carried over.
  ASSERT_TRUE(run.layer.push(ramp(1000, 0)));
  ASSERT_TRUE(run.recorder.await_count(1));
  ASSERT_TRUE(run.layer.push(ramp(1000, 1000)));  // 40 + 1000: one block, 80 left
  ASSERT_TRUE(run.layer.push(ramp(879, 2000)));   // 80 + 879: not yet a block
  ASSERT_TRUE(run.layer.push(ramp(1, 2879)));     // 960: one block
  ASSERT_TRUE(run.recorder.await_count(3));
  // The pushes add up to 1000 + 1000 + 879 + 1 = 2880 frames, exactly three blocks with nothing
  // left.
  EXPECT_EQ(lengths(run.recorder.deliveries()), (std::vector<size_t>{320, 320, 320}));
}

TEST(CaptureTest, AStreamFailureEndsTheLaneWithTwoLinesAndNoSamples) {
  CaptureRun run;
  CaptureStderr();
  run.start(0, "pulse:speakers");
  ASSERT_TRUE(run.layer.fail(StreamError{StreamError::Kind::Failure, "Entity killed"}));
  ASSERT_TRUE(run.layer.await_released());
  // Joins without finish(), which would request a stop. The test thus shows that the failure alone
  // ends the thread.
  run.thread.join();
  EXPECT_EQ(GetCapturedStderr(),
            "PulseAudio: Entity killed\nCapture 0: Audio stream interrupted\n");
  auto deliveries = run.recorder.deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_FALSE(deliveries[0].samples.has_value());
}

TEST(CaptureTest, AClosedQueueEndsTheLane) {
  CaptureRun run;
  CaptureStderr();
  run.start(1, "pulse:mic");
  run.layer.drop_callbacks();
  run.thread.join();
  // Only the lane's own line appears here, because no stream error was reported before the queue
  // closed.
  EXPECT_EQ(GetCapturedStderr(), "Capture 1: Audio stream interrupted\n");
  EXPECT_EQ(lengths(run.recorder.deliveries()), std::vector<size_t>{SIZE_MAX});
}

TEST(CaptureTest, AnXrunIsIgnoredAndCaptureGoesOn) {
  CaptureRun run;
  CaptureStderr();
  run.start(1, "pulse:mic");
  ASSERT_TRUE(run.layer.fail(StreamError{StreamError::Kind::BufferXrun, "overrun"}));
  ASSERT_TRUE(run.layer.push(std::vector<int16_t>(320, 1)));
  ASSERT_TRUE(run.recorder.await_count(1));
  // The thread is joined before standard error is read, so a late line would still be caught.
  run.finish();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(lengths(run.recorder.deliveries()), std::vector<size_t>{320});
}

TEST(CaptureFlushTest, At16kHzAQuietLaneZeroGets640ZerosThenTheSilenceBlockOnce) {
  CaptureRun run;
  run.start(0, "pulse:speakers16");
  // 400 interleaved stereo samples are 200 frames and are mixed down to 200 mono samples. They are
  // nonzero, unlike the flush that follows.
  ASSERT_TRUE(run.layer.push(std::vector<int32_t>(400, 1 << 20)));
  ASSERT_TRUE(run.recorder.await_count(3));
  std::this_thread::sleep_for(QUIET_SPELL);  // further empty polls must not flush again
  auto deliveries = run.recorder.deliveries();
  EXPECT_EQ(lengths(deliveries), (std::vector<size_t>{200, 640, 8000}));
  EXPECT_TRUE(all_zero(deliveries[1]));
  EXPECT_TRUE(all_zero(deliveries[2]));

  // The next quiet spell after new audio flushes again.
  ASSERT_TRUE(run.layer.push(std::vector<int32_t>(2, 0)));
  // Two stereo samples make one frame, hence the length 1. Even that little audio arms the flush
  // again.
  ASSERT_TRUE(run.recorder.await_count(6));
  EXPECT_EQ(lengths(run.recorder.deliveries()),
            (std::vector<size_t>{200, 640, 8000, 1, 640, 8000}));
}

TEST(CaptureFlushTest, WithAConverterTheFlushPushesTheCarryOverThroughAndKeepsItsLength) {
  CaptureRun run;
  run.start(0, "pulse:speakers");
  ASSERT_TRUE(run.layer.push(std::vector<float>(2 * 1040, 0.25f)));  // one block, 80 left
  ASSERT_TRUE(run.recorder.await_count(4));
  auto deliveries = run.recorder.deliveries();
  // The 640 zeros at 16 kHz correspond to 1920 frames at 48 kHz. With the 80 carried over that
  // makes 2000, so two blocks of 960 come out and 80 frames remain. The silence block of 8000
  // arrives whole, without passing through that block split.
  EXPECT_EQ(lengths(deliveries), (std::vector<size_t>{320, 320, 320, 8000}));
  EXPECT_FALSE(all_zero(deliveries[1])) << "the first flushed block starts with the real samples";
  EXPECT_TRUE(all_zero(deliveries[3]));

  // 80 zeros are still carried over: 880 more frames make exactly one block.
  ASSERT_TRUE(run.layer.push(std::vector<float>(2 * 879, 0.0f)));
  // 80 + 879 is 959, one frame short, so this last frame completes the block.
  ASSERT_TRUE(run.layer.push(std::vector<float>(2 * 1, 0.0f)));
  ASSERT_TRUE(run.recorder.await_count(5));
  EXPECT_EQ(run.recorder.deliveries()[4].samples->size(), 320u);
}

// Lane 1 stays quiet after real audio, and lane 0 has had no audio at all; neither may produce
// silence. One sleep covers both runs.
TEST(CaptureFlushTest, LaneOneAndALaneZeroWithoutAudioNeverFlush) {
  CaptureRun mic;
  CaptureRun speakers;
  mic.start(1, "pulse:mic");
  speakers.start(0, "pulse:speakers16");
  ASSERT_TRUE(mic.layer.push(std::vector<int16_t>(320, 5)));
  ASSERT_TRUE(mic.recorder.await_count(1));
  std::this_thread::sleep_for(QUIET_SPELL);
  EXPECT_EQ(lengths(mic.recorder.deliveries()), std::vector<size_t>{320});
  EXPECT_TRUE(speakers.recorder.deliveries().empty());
}

TEST(CaptureQueueTest, WhileTheThreadWaitsThirtyTwoBlocksWaitAndTheThirtyThirdIsDiscarded) {
  CaptureRun run;
  run.start(1, "pulse:mic");
  run.recorder.hold();
  ASSERT_TRUE(run.layer.push(std::vector<int16_t>{1}));
  // The first block must have left the queue before the others are pushed, or it would still take
  // up one of the 32 places.
  ASSERT_TRUE(run.recorder.await_held());
  for (int16_t value = 2; value <= 34; ++value) {
    // Values 2 to 33 fill the queue and 34 is discarded. push() is expected to return true for
    // that one as well.
    ASSERT_TRUE(run.layer.push(std::vector<int16_t>{value}));
  }
  run.recorder.release();
  ASSERT_TRUE(run.recorder.await_count(33));
  run.finish();
  auto deliveries = run.recorder.deliveries();
  // One held block and 32 queued ones make 33.
  ASSERT_EQ(deliveries.size(), 33u);
  for (size_t i = 0; i < deliveries.size(); ++i) {
    // The values run from 1 to 33 without a gap, which shows that the order is kept and that the
    // newest block was the one dropped.
    EXPECT_EQ(deliveries[i].samples, std::vector<float>{static_cast<float>(i + 1) / 32768.0f});
  }
}

TEST(CaptureStopTest, AStopWithBlocksQueuedDiscardsThemWithoutAFlush) {
  CaptureRun run;
  CaptureStderr();
  run.start(0, "pulse:speakers16");
  run.recorder.hold();
  ASSERT_TRUE(run.layer.push(std::vector<int32_t>(10, 1)));
  ASSERT_TRUE(run.recorder.await_held());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run.layer.push(std::vector<int32_t>(10, 1)));
  // The stop is requested while the thread is still held in the sink. After release() it would
  // otherwise be free to take the five queued blocks.
  run.stop->requested.store(true);
  run.recorder.release();
  run.thread.join();
  EXPECT_TRUE(run.layer.await_released());
  EXPECT_EQ(GetCapturedStderr(), "");
  // The held delivery is still recorded, since its samples had already reached the sink.
  EXPECT_EQ(lengths(run.recorder.deliveries()), std::vector<size_t>{5});  // 10 stereo samples
}

TEST(CaptureStopTest, AnAbandonedSessionLockEndsTheThreadWithoutALine) {
  CaptureRun run;
  CaptureStderr();
  run.start(1, "pulse:mic");
  // The recorder calls fatal() before it stores anything, so the list stays empty. Setting this
  // before the push makes the very first delivery fail.
  run.recorder.fail_fatally();
  ASSERT_TRUE(run.layer.push(std::vector<int16_t>(10, 1)));
  run.thread.join();
  EXPECT_TRUE(run.layer.await_released());
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(run.recorder.deliveries().empty());
}

TEST(StartCaptureTest, TheThreadIsNamedAfterItsLaneAndStopsWhenTheHandleIsReleased) {
  FakeAudioLayer layer = scripted_layer();
  std::promise<std::string> name;
  auto sink = [&name](uint64_t, size_t, std::optional<std::span<const float>>) {
    // Linux limits thread names to 16 bytes including the terminating null.
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    // A promise accepts one value only, so this sink must be called just once. The test pushes a
    // single buffer, on lane 1, which doesn't flush.
    name.set_value(buffer);
  };
  auto handle = start_capture_on(CaptureLinks{layer, sink}, 3, 1, "pulse:mic");
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(layer.await_started());
  ASSERT_TRUE(layer.push(std::vector<int16_t>{1}));
  // get() blocks until the sink has run on the capture thread, so the handle is not released
  // before the delivery.
  EXPECT_EQ(name.get_future().get(), "capture-1");
  { CaptureHandle released = std::move(*handle); }
  // Destroying the moved handle is the only stop request here, so the stream's release shows that
  // it ended the capture.
  EXPECT_TRUE(layer.await_released());
}

}  // namespace
