/*
 * Passes messages from any number of senders to one receiver through a deque in a shared state,
 * guarded by one mutex. A send appends and wakes the receiver or refuses at once; a receive sleeps
 * until there is a message, no sender is left or the timeout ends. The sender count and the
 * receiving flag tell each side that the other has gone.
 */
#include "audio/block_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

struct BlockQueueState {
  explicit BlockQueueState(size_t capacity) : capacity(capacity) {}
  const size_t capacity;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<CaptureMessage> messages;
  size_t senders = 0;
  bool receiving = true;
};

BlockSender::BlockSender(std::shared_ptr<BlockQueueState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  state_->senders += 1;
}

BlockSender::BlockSender(const BlockSender& other) : BlockSender(other.state_) {}

BlockSender::~BlockSender() {
  if (!state_) return;  // moved from
  std::lock_guard lock(state_->mutex);
  state_->senders -= 1;
  // Only the last sender has to wake the receiver, which would otherwise sleep out its timeout
  // before seeing the queue closed.
  if (state_->senders == 0) state_->arrived.notify_all();
}

bool BlockSender::try_send(CaptureMessage message) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->receiving || state_->messages.size() >= state_->capacity) return false;
  state_->messages.push_back(std::move(message));
  state_->arrived.notify_one();
  return true;
}

BlockReceiver::BlockReceiver(std::shared_ptr<BlockQueueState> state) : state_(std::move(state)) {}

BlockReceiver::~BlockReceiver() {
  if (!state_) return;
  // Declared before the lock, so the swapped-out messages are freed after the mutex is released.
  std::deque<CaptureMessage> discarded;
  std::lock_guard lock(state_->mutex);
  state_->receiving = false;
  discarded.swap(state_->messages);
}

Receipt BlockReceiver::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  bool ready = state_->arrived.wait_for(
      lock, timeout, [&] { return !state_->messages.empty() || state_->senders == 0; });
  if (!ready) return QueueTimedOut{};
  // Ready but empty means no sender is left; messages still queued at that point are returned
  // first.
  if (state_->messages.empty()) return QueueClosed{};
  Receipt receipt = StreamFailed{};
  if (auto* block = std::get_if<Samples>(&state_->messages.front())) {
    receipt.emplace<Samples>(std::move(*block));
  }
  state_->messages.pop_front();
  return receipt;
}

std::pair<BlockSender, BlockReceiver> make_block_queue(size_t capacity) {
  auto state = std::make_shared<BlockQueueState>(capacity);
  return {BlockSender(state), BlockReceiver(state)};
}
