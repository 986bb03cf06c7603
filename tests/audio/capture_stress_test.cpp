// Capture threads, their queues and stop signals under concurrent use: stream threads pushing
// as fast as they can while capture threads convert and hand over, and handles released at
// arbitrary moments.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/block_queue.h"
#include "audio/capture.h"
#include "tests/audio/audio_recorder.h"
#include "tests/audio/fake_audio_layer.h"

namespace {

constexpr int LANES = 8;
constexpr int BUFFERS = 300;

TEST(CaptureStressTest, StreamsPushWhileCaptureThreadsConvertAndStop) {
  struct Lane {
    FakeAudioLayer layer;
    AudioRecorder recorder;
    std::optional<CaptureHandle> handle;
    std::thread stream_thread;
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int i = 0; i < LANES; ++i) {
    auto lane = std::make_unique<Lane>();
    // Alternate converted and unconverted devices, both directions.
    uint32_t rate = i % 2 ? 48000 : 16000;
    lane->layer.endpoint_list = {output_endpoint("out", "Out"), input_endpoint("in", "In")};
    lane->layer.formats.emplace("out", StreamFormat{2, rate, SampleType::F32});
    lane->layer.formats.emplace("in", StreamFormat{2, rate, SampleType::F32});
    size_t lane_index = static_cast<size_t>(i % 2);
    auto handle = start_capture_on(CaptureLinks{lane->layer, lane->recorder.sink()}, 1, lane_index,
                                   lane_index == 0 ? "pulse:out" : "pulse:in");
    ASSERT_TRUE(handle.has_value());
    lane->handle.emplace(std::move(*handle));
    ASSERT_TRUE(lane->layer.await_started());
    lanes.push_back(std::move(lane));
  }

  for (int i = 0; i < LANES; ++i) {
    Lane& lane = *lanes[i];
    lane.stream_thread = std::thread([&lane, i] {
      for (int b = 0; b < BUFFERS; ++b) {
        if (!lane.layer.push(std::vector<float>(2 * 480, 0.1f))) return;
        if (b == BUFFERS / 2 && i % 3 == 0) {
          lane.handle.reset();  // stop while the stream still pushes
        }
      }
    });
  }
  for (auto& lane : lanes) lane->stream_thread.join();
  for (auto& lane : lanes) {
    lane->handle.reset();
    EXPECT_TRUE(lane->layer.await_released());
    // Never more blocks than were pushed: 480 frames each, 320 per block when converted.
    size_t delivered = 0;
    for (const auto& d : lane->recorder.deliveries()) {
      if (d.samples && d.samples->size() != 8000) delivered += d.samples->size();
    }
    EXPECT_LE(delivered, static_cast<size_t>(BUFFERS) * 480 + 2 * 960);
  }
}

TEST(CaptureStressTest, TwoSendersOnOtherThreadsAndOneReceiver) {
  auto [sender, receiver] = make_block_queue(CAPTURE_QUEUE_CAPACITY);
  std::atomic<int> sent{0};
  {
    std::thread data([&, s = sender] {
      for (int i = 0; i < 5000; ++i) sent += s.try_send(Samples{std::vector<float>(4)});
    });
    std::thread errors([&, s = std::move(sender)] {
      for (int i = 0; i < 500; ++i) sent += s.try_send(StreamFailed{});
    });
    data.join();
    errors.join();
  }
  int received = 0;
  while (!std::holds_alternative<QueueClosed>(receiver.receive(std::chrono::seconds(5)))) {
    ++received;
  }
  EXPECT_EQ(received, sent.load());
}

}  // namespace
