// A synchronous FFT sample-rate converter for one channel with fixed blocks: every call takes
// exactly `input_block()` frames and returns exactly `output_block()` frames. Each block is
// low-pass filtered (a windowed-sinc filter as long as the block, cutting below the lower
// rate's Nyquist frequency), resampled in the frequency domain and overlap-added to the tail
// of the previous block. The output lags the input by (input_block() - 1) / 2 input frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.h"

class SampleRateConverter {
 public:
  // The input block is the requested one raised to a whole multiple of the rates' smallest
  // common block (input rate / gcd frames), and to at least the filter's shortest length.
  static Result<SampleRateConverter> create(uint32_t input_rate, uint32_t output_rate,
                                            size_t requested_input_block);

  SampleRateConverter(SampleRateConverter&&) noexcept;
  SampleRateConverter& operator=(SampleRateConverter&&) noexcept;
  ~SampleRateConverter();

  size_t input_block() const;
  size_t output_block() const;

  // Converts exactly one input block.
  Result<std::vector<float>> process(std::span<const float> block);

 private:
  struct Plans;
  explicit SampleRateConverter(std::unique_ptr<Plans> plans);
  std::unique_ptr<Plans> plans_;
};
