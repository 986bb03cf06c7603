// The stop handle of one capture thread. Nothing is ever sent through it: releasing it asks
// the thread to stop at its next turn, and nobody waits for that.
#pragma once

#include <atomic>
#include <memory>

struct StopSignal {
  std::atomic<bool> requested{false};
};

class CaptureHandle {
 public:
  explicit CaptureHandle(std::shared_ptr<StopSignal> signal) : signal_(std::move(signal)) {}
  CaptureHandle(CaptureHandle&& other) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept {
    release();
    signal_ = std::move(other.signal_);
    return *this;
  }
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle() { release(); }

 private:
  void release() {
    if (signal_) signal_->requested.store(true);
    signal_.reset();
  }
  std::shared_ptr<StopSignal> signal_;
};
