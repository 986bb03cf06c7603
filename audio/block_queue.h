// The bounded queue between a stream's callbacks and its capture thread. Sending never waits:
// a full queue, or one whose receiver is gone, refuses the message. The receiver sees the queue
// closed once every sender is gone and nothing is left in it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

// One stream buffer, downmixed to mono at the device rate.
struct Samples {
  std::vector<float> samples;
};
// The stream failed; sent by the error callback.
struct StreamFailed {};
using CaptureMessage = std::variant<Samples, StreamFailed>;

constexpr size_t CAPTURE_QUEUE_CAPACITY = 32;

struct QueueTimedOut {};
struct QueueClosed {};
using Receipt = std::variant<Samples, StreamFailed, QueueTimedOut, QueueClosed>;

struct BlockQueueState;

// A sending end; copies are further senders of the same queue.
class BlockSender {
 public:
  explicit BlockSender(std::shared_ptr<BlockQueueState> state);
  BlockSender(const BlockSender& other);
  BlockSender(BlockSender&& other) noexcept = default;
  BlockSender& operator=(const BlockSender&) = delete;
  BlockSender& operator=(BlockSender&&) = delete;
  ~BlockSender();

  // False when the message was discarded: the queue is full or nobody receives any more.
  bool try_send(CaptureMessage message) const;

 private:
  std::shared_ptr<BlockQueueState> state_;
};

class BlockReceiver {
 public:
  explicit BlockReceiver(std::shared_ptr<BlockQueueState> state);
  BlockReceiver(BlockReceiver&& other) noexcept = default;
  BlockReceiver(const BlockReceiver&) = delete;
  BlockReceiver& operator=(const BlockReceiver&) = delete;
  BlockReceiver& operator=(BlockReceiver&&) = delete;
  // Discards whatever is still queued; later sends fail.
  ~BlockReceiver();

  // Waits at most `timeout` for the oldest message.
  Receipt receive(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<BlockQueueState> state_;
};

std::pair<BlockSender, BlockReceiver> make_block_queue(size_t capacity);
