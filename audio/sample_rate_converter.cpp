/*
 * Converts mono audio between two rates, block by block, with a pair of FFTs. create picks block
 * lengths that are whole frames at both rates, plans the transforms and stores the low-pass
 * filter's spectrum; process sends a block through the forward transform, the filter and the
 * inverse transform, then adds the overlap. Plans owns the buffers and carries the tail from one
 * call to the next, so blocks must come in stream order, and one converter serves one stream, one
 * call at a time.
 */
#include "audio/sample_rate_converter.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <numeric>
#include <string>

namespace {

// FFTW's planner is not thread-safe, and two capture threads may build converters at once.
std::mutex PLANNER_MUTEX;

// The filter's transition band, in input frames times Hz, and how much of the lower Nyquist
// band it may take at most; this sets the shortest filter.
constexpr double TRANSITION_BINS = 4.0;
constexpr double MAX_TRANSITION_SHARE = 1.0 / 8.0;

template <class T>
struct FftwFree {
  void operator()(T* memory) const { fftwf_free(memory); }
};
template <class T>
using FftwBuffer = std::unique_ptr<T[], FftwFree<T>>;

template <class T>
FftwBuffer<T> fftw_buffer(size_t count) {
  return FftwBuffer<T>(static_cast<T*>(fftwf_malloc(sizeof(T) * count)));
}

// 4-term Blackman-Harris window: side lobes below -92 dB.
double blackman_harris(size_t n, size_t length) {
  double x = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(length - 1);
  return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
}

// Low-pass taps with unit gain at DC; `cutoff` is a fraction of the input rate.
std::vector<double> low_pass(size_t length, double cutoff) {
  std::vector<double> taps(length);
  double centre = static_cast<double>(length - 1) / 2.0;
  for (size_t n = 0; n < length; ++n) {
    double t = static_cast<double>(n) - centre;
    double arg = 2.0 * cutoff * t;
    // At the centre the quotient would be zero by zero, so its limit 1 is used. Only an odd length
    // has a tap exactly there.
    double sinc = arg == 0.0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
    taps[n] = sinc * blackman_harris(n, length);
  }
  double sum = std::accumulate(taps.begin(), taps.end(), 0.0);
  for (auto& tap : taps) tap /= sum;
  return taps;
}

}  // namespace

// The FFT plans are bound to the addresses of the four buffers. Keeping everything in one heap
// object lets a converter move without invalidating them.
struct SampleRateConverter::Plans {
  size_t input_block = 0;
  size_t output_block = 0;
  size_t kept_bins = 0;                     // spectrum bins carried over to the output
  std::vector<std::complex<float>> filter;  // filter spectrum, scaled for the inverse FFT
  std::vector<float> tail;                  // second half of the previous block's output
  FftwBuffer<float> time_in;
  FftwBuffer<fftwf_complex> spectrum_in;
  FftwBuffer<fftwf_complex> spectrum_out;
  FftwBuffer<float> time_out;
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;

  ~Plans() {
    std::lock_guard lock(PLANNER_MUTEX);
    if (forward) fftwf_destroy_plan(forward);
    if (inverse) fftwf_destroy_plan(inverse);
  }
};

Result<SampleRateConverter> SampleRateConverter::create(uint32_t input_rate, uint32_t output_rate,
                                                        size_t requested_input_block) {
  if (input_rate == 0 || output_rate == 0) return Error{"Sample rates must be positive"};
  if (requested_input_block == 0) return Error{"The converter's block must hold a frame"};
  // Only multiples of unit_in give whole output frames: 44100 to 16000 Hz has the common divisor
  // 100, so 441 input frames become 160.
  const uint64_t common = std::gcd(input_rate, output_rate);
  const uint64_t unit_in = input_rate / common;
  const uint64_t unit_out = output_rate / common;
  const double nyquist = std::min(input_rate, output_rate) / 2.0;

  // Shortest filter whose transition band stays within its share of the band.
  auto shortest = static_cast<uint64_t>(
      std::ceil(TRANSITION_BINS * input_rate / (MAX_TRANSITION_SHARE * nyquist)));
  // For 48000 to 16000 Hz with 960 frames requested, shortest is 192, so 960 stands and makes 320
  // units of 3 frames in and 1 out. The input rate is at least twice nyquist, so shortest is never
  // below 64, which also keeps the window's length - 1 above zero.
  uint64_t wanted = std::max<uint64_t>(requested_input_block, shortest);
  uint64_t units = (wanted + unit_in - 1) / unit_in;
  if (units * unit_in > input_rate * 4ull || units * unit_out > output_rate * 4ull) {
    return Error{"Cannot convert " + std::to_string(input_rate) + " Hz to " +
                 std::to_string(output_rate) + " Hz in blocks of at most four seconds"};
  }

  auto plans = std::make_unique<Plans>();
  plans->input_block = units * unit_in;
  plans->output_block = units * unit_out;
  // A block and a filter of N frames each convolve to 2N - 1 frames; transforms of twice the block
  // keep that from wrapping round onto its start.
  const size_t fft_in = 2 * plans->input_block;
  const size_t fft_out = 2 * plans->output_block;
  plans->kept_bins = std::min(fft_in, fft_out) / 2 + 1;
  plans->tail.assign(plans->output_block, 0.0f);
  plans->time_in = fftw_buffer<float>(fft_in);
  plans->spectrum_in = fftw_buffer<fftwf_complex>(fft_in / 2 + 1);
  plans->spectrum_out = fftw_buffer<fftwf_complex>(fft_out / 2 + 1);
  plans->time_out = fftw_buffer<float>(fft_out);
  if (!plans->time_in || !plans->spectrum_in || !plans->spectrum_out || !plans->time_out) {
    return Error{"Out of memory for the sample-rate converter"};
  }
  {
    // The lock must end with this scope: the early return below destroys the Plans, whose
    // destructor takes the same mutex.
    std::lock_guard lock(PLANNER_MUTEX);
    plans->forward = fftwf_plan_dft_r2c_1d(static_cast<int>(fft_in), plans->time_in.get(),
                                           plans->spectrum_in.get(), FFTW_ESTIMATE);
    plans->inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(fft_out), plans->spectrum_out.get(),
                                           plans->time_out.get(), FFTW_ESTIMATE);
  }
  if (!plans->forward || !plans->inverse) return Error{"Cannot plan the converter's FFT"};

  // Stop band from the lower Nyquist frequency on; the transition band lies just below it.
  const double transition = TRANSITION_BINS * input_rate / static_cast<double>(plans->input_block);
  // At 48000 Hz with blocks of 960 the transition is 200 Hz wide, so the cutoff is 7800 / 48000 =
  // 0.1625. Because the block is at least shortest, the transition takes at most an eighth of
  // nyquist and the cutoff stays positive.
  const double cutoff = (nyquist - transition) / input_rate;
  auto taps = low_pass(plans->input_block, cutoff);
  std::fill_n(plans->time_in.get(), fft_in, 0.0f);
  std::copy(taps.begin(), taps.end(), plans->time_in.get());
  fftwf_execute(plans->forward);
  plans->filter.resize(plans->kept_bins);
  // FFTW's transforms are unnormalised. Dividing by the forward length alone keeps the amplitude,
  // whatever the output length.
  const float scale = 1.0f / static_cast<float>(fft_in);
  for (size_t bin = 0; bin < plans->kept_bins; ++bin) {
    const auto& value = plans->spectrum_in[bin];
    plans->filter[bin] = std::complex<float>(value[0], value[1]) * scale;
  }
  return SampleRateConverter(std::move(plans));
}

SampleRateConverter::SampleRateConverter(std::unique_ptr<Plans> plans) : plans_(std::move(plans)) {}
// A moved-from converter has no plans left; it may only be assigned to or destroyed.
SampleRateConverter::SampleRateConverter(SampleRateConverter&&) noexcept = default;
SampleRateConverter& SampleRateConverter::operator=(SampleRateConverter&&) noexcept = default;
SampleRateConverter::~SampleRateConverter() = default;

size_t SampleRateConverter::input_block() const { return plans_->input_block; }
size_t SampleRateConverter::output_block() const { return plans_->output_block; }

Result<std::vector<float>> SampleRateConverter::process(std::span<const float> block) {
  auto& p = *plans_;
  if (block.size() != p.input_block) {
    return Error{"The converter takes blocks of " + std::to_string(p.input_block) +
                 " frames, got " + std::to_string(block.size())};
  }
  const size_t fft_in = 2 * p.input_block;
  const size_t fft_out = 2 * p.output_block;
  std::copy(block.begin(), block.end(), p.time_in.get());
  std::fill(p.time_in.get() + p.input_block, p.time_in.get() + fft_in, 0.0f);
  fftwf_execute(p.forward);

  for (size_t bin = 0; bin < p.kept_bins; ++bin) {
    auto value = std::complex<float>(p.spectrum_in[bin][0], p.spectrum_in[bin][1]) * p.filter[bin];
    p.spectrum_out[bin][0] = value.real();
    p.spectrum_out[bin][1] = value.imag();
  }
  // Has work only when the output rate is higher: 8000 to 16000 Hz in blocks of 160 keeps 161 of
  // 321 bins. The inverse transform may overwrite its input, so the zeros are written on every
  // call.
  for (size_t bin = p.kept_bins; bin < fft_out / 2 + 1; ++bin) {
    p.spectrum_out[bin][0] = 0.0f;
    p.spectrum_out[bin][1] = 0.0f;
  }
  fftwf_execute(p.inverse);

  std::vector<float> output(p.output_block);
  // The first half completes the previous block's overlap and the second half waits in the tail,
  // so the end of a sound comes out only with a further block, as flush_silence provides.
  for (size_t i = 0; i < p.output_block; ++i) {
    output[i] = p.time_out[i] + p.tail[i];
    p.tail[i] = p.time_out[p.output_block + i];
  }
  return output;
}
