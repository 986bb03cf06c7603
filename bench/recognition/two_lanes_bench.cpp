// Both lanes under load: each is fed continuous synthetic speech (espeak-ng sentences with short
// pauses) in real time, 10 ms at a time as a capture thread delivers it, through the real ingest,
// segmenter, job queue, worker and recogniser, on the random-weight model of the real small
// dimensions. Random weights never end decoding by themselves, so each job is cut to 3 tokens
// per second of its audio, a typical speech rate.
//
//   bench_two_lanes [SECONDS] [--busy N] [--kernel-slices]   (600 s unless given)
//
// With --busy, N processes that do nothing but spin run beside it while the speech is fed, as a
// game or a build would hold the cores. The recogniser's threads wait as the program's do
// (platform/compute_threads.h) unless the environment names a wait setting of its own, and take
// the program's time slice unless --kernel-slices leaves them the kernel's, so that settings can
// be compared run by run; the first lines name the ones in force.
//
// Reports the jobs lost before recognition (finals above all), the lag from the end of each
// utterance to its final row, and the peak resident memory.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/recognition/decode_limit.h"
#include "core/hooks.h"
#include "core/session.h"
#include "platform/compute_threads.h"
#include "recognition/ingest.h"
#include "recognition/recogniser.h"
#include "recognition/segmenter.h"
#include "recognition/transcription.h"
#include "recognition/worker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int SAMPLE_RATE = 16000;
constexpr size_t CHUNK_SAMPLES = 160;  // 10 ms
constexpr double TOKENS_PER_SECOND = 3.0;
constexpr uint64_t SESSION = 1;

const char* const SENTENCES[] = {
    "Good morning.",
    "The train to London leaves tomorrow morning from platform four.",
    "Please remember to bring the documents.",
    "We will discuss the budget after lunch, and then we will look at the schedule for the "
    "next quarter in some detail, with every team lead in the room.",
    "Thank you.",
    "Could you repeat the last number?",
    "The weather has been unusually warm this week, so the park is full of people.",
    "I think the second option is better.",
    "Let me share my screen, and you can tell me whether the chart is readable from where you "
    "are sitting, because the colours are rather faint.",
    "That sounds fine.",
    "Our next meeting is on Thursday at three.",
    "Nobody expected the results to arrive so quickly.",
};

// 16-bit mono WAV from espeak-ng, at its own rate, resampled linearly to 16 kHz.
std::vector<float> synthesise(const std::string& text) {
  const std::string command = "espeak-ng --stdout -v en-us -s 165 \"" + text + "\"";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::vector<unsigned char> wav;
  unsigned char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    wav.insert(wav.end(), buffer, buffer + got);
  }
  pclose(pipe);
  if (wav.size() < 44) return {};
  const uint32_t rate = wav[24] | wav[25] << 8 | wav[26] << 16 | uint32_t(wav[27]) << 24;
  // espeak-ng streams with an open-ended length: the samples start after the 44-byte header.
  std::vector<float> source;
  for (size_t i = 44; i + 1 < wav.size(); i += 2) {
    source.push_back(static_cast<int16_t>(wav[i] | wav[i + 1] << 8) / 32768.0f);
  }
  std::vector<float> out;
  const double step = double(rate) / SAMPLE_RATE;
  for (double at = 0; at + 1 < source.size(); at += step) {
    const size_t i = static_cast<size_t>(at);
    const double frac = at - i;
    out.push_back(static_cast<float>(source[i] * (1 - frac) + source[i + 1] * frac));
  }
  return out;
}

// Sentences in a lane's own order, each followed by a pause of 0.6 to 1.0 s.
std::vector<float> lane_audio(const std::vector<std::vector<float>>& speech, size_t samples,
                              unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, speech.size() - 1);
  std::uniform_int_distribution<int> pause_ms(600, 1000);
  std::vector<float> out;
  while (out.size() < samples) {
    const auto& sentence = speech[pick(rng)];
    out.insert(out.end(), sentence.begin(), sentence.end());
    out.insert(out.end(), size_t(pause_ms(rng)) * SAMPLE_RATE / 1000, 0.0f);
  }
  out.resize(samples);
  return out;
}

std::atomic<bool> MODEL_LOADED{false};

Result<TranscribeAudio> load_cut_recogniser(const fs::path& folder) {
  auto loaded = load_recogniser(folder);
  if (!loaded) return Error{loaded.error()};
  MODEL_LOADED.store(true);
  auto recogniser = std::make_shared<Recogniser>(std::move(*loaded));
  return TranscribeAudio([recogniser](std::span<const float> samples, std::string_view language) {
    const std::string code(language);
    whisper_full_params params = transcription_params(samples.size(), code.c_str());
    int limit = std::max(1, int(std::lround(TOKENS_PER_SECOND * samples.size() / SAMPLE_RATE)));
    params.logits_filter_callback = end_after_tokens;
    params.logits_filter_callback_user_data = &limit;
    return run_transcription(*recogniser, samples, params);
  });
}

// When each lane's final rows arrived, by utterance.
class RowClock : public MessageChannel {
 public:
  Status send(std::string body) override {
    const auto json = nlohmann::json::parse(body);
    if (!json.contains("row")) return {};
    const auto& row = json["row"];
    const uint64_t token = json["token"], id = row["id"];
    std::lock_guard lock(mutex_);
    if (row["final"]) {
      finals_[token - 1][id % ROW_ID_STRIDE] = Clock::now();
    } else {
      partials_ += 1;
    }
    return {};
  }
  std::map<uint64_t, Clock::time_point> finals(size_t lane) {
    std::lock_guard lock(mutex_);
    return finals_[lane];
  }
  size_t partials() {
    std::lock_guard lock(mutex_);
    return partials_;
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, Clock::time_point> finals_[LANE_COUNT];
  size_t partials_ = 0;
};

// What the lane's own copy of the segmenter saw: when each utterance ended and its final chunk
// left the segmenter.
struct ExpectedFinal {
  uint64_t utterance;
  Clock::time_point speech_end;
};

// Processes that spin until they are killed, and die with the benchmark.
class BusyLoad {
 public:
  explicit BusyLoad(int processes) {
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile unsigned long spins = 0;
        while (true) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoad() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

 private:
  std::vector<pid_t> pids_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * (values.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  restart_with_compute_thread_wait(argv);
  double duration = 600.0;
  int busy_processes = 0;
  bool kernel_slices = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc) {
      busy_processes = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--kernel-slices") == 0) {
      kernel_slices = true;
    } else {
      duration = std::atof(argv[i]);
    }
  }
  std::printf("compute threads wait:      %s\n", compute_thread_wait().c_str());
  cpu_set_t cores;
  sched_getaffinity(0, sizeof cores, &cores);
  std::printf("busy processes beside it:  %d (on %d cores)\n", busy_processes, CPU_COUNT(&cores));
  const size_t lane_samples = static_cast<size_t>(duration * SAMPLE_RATE);

  std::vector<std::vector<float>> speech;
  for (const char* sentence : SENTENCES) {
    speech.push_back(synthesise(sentence));
    if (speech.back().empty()) {
      std::fprintf(stderr, "espeak-ng gave no audio\n");
      return 1;
    }
  }
  const std::vector<float> audio[LANE_COUNT] = {lane_audio(speech, lane_samples, 1),
                                                lane_audio(speech, lane_samples, 2)};

  // The resource folder's "models" is the benchmark model's folder.
  const fs::path resources = fs::temp_directory_path() / "pendrel-two-lanes-bench";
  fs::remove_all(resources);
  fs::create_directories(resources);
  fs::create_directory_symlink(PENDREL_BENCH_MODEL_DIR, resources / "models");

  std::atomic<bool> worker_done{false};
  auto& hooks = core_hooks();
  hooks.resource_dir = [&] { return Result<fs::path>(resources); };
  hooks.models_dir = [] { return Result<fs::path>(fs::path("unused")); };
  hooks.caption_worker_thread = [&](uint64_t session, fs::path resource_models, fs::path models) {
    if (!kernel_slices) use_compute_time_slice();
    if (const auto slice = thread_time_slice(0)) {
      std::printf("compute threads' slice:    %.2f ms\n", slice->count() / 1e6);
    } else {
      std::printf("compute threads' slice:    the kernel's, which it does not tell\n");
    }
    caption_worker_thread(session, std::move(resource_models), std::move(models));
    worker_done.store(true);
  };
  hooks.start_capture = [](uint64_t, size_t, const std::string&) -> Result<CaptureHandle> {
    return CaptureHandle(std::make_shared<StopSignal>());
  };
  worker_hooks().recogniser_load = load_cut_recogniser;

  auto rows = std::make_shared<RowClock>();
  if (!start_session(false, SESSION, Languages{Language::English, std::nullopt}, rows)) return 1;
  for (size_t lane = 0; lane < LANE_COUNT; ++lane) {
    if (!select_source(SESSION, lane, lane + 1, "bench")) return 1;
  }

  // The worker loads its model before anyone speaks.
  while (!MODEL_LOADED.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto load = std::make_unique<BusyLoad>(busy_processes);
  UtteranceSegmenter shadow[LANE_COUNT];
  std::vector<ExpectedFinal> expected[LANE_COUNT];
  size_t partials_expected = 0, queue_peak = 0, ticks_at_bound = 0;
  const auto start = Clock::now();
  std::printf("feeding %.0f s of speech to both lanes...\n", duration);
  std::fflush(stdout);
  for (size_t tick = 0; tick * CHUNK_SAMPLES < lane_samples; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * tick));
    const auto now = Clock::now();
    for (size_t lane = 0; lane < LANE_COUNT; ++lane) {
      std::span<const float> chunk(audio[lane].data() + tick * CHUNK_SAMPLES, CHUNK_SAMPLES);
      on_audio_chunk(lane + 1, lane, chunk);
      for (const auto& emitted : feed_segmenter(shadow[lane], chunk)) {
        if (!emitted.final) {
          partials_expected += 1;
          continue;
        }
        // Ended by silence, the speech stopped END_SILENCE_SAMPLES before; cut at the length
        // limit, it ends here.
        const bool cut = emitted.samples.size() >= MAX_UTTERANCE_SAMPLES;
        const auto silence =
            std::chrono::microseconds(cut ? 0 : END_SILENCE_SAMPLES * 1000000 / SAMPLE_RATE);
        expected[lane].push_back({emitted.utterance, now - silence});
      }
    }
    SessionLock lock;
    if (!lock.session()) break;
    queue_peak = std::max(queue_peak, lock.session()->jobs.size());
    if (lock.session()->jobs.size() >= MAX_QUEUED_JOBS) ticks_at_bound += 1;
  }
  // The last utterances: wait for the queue to drain and the job in hand to finish.
  const auto fed = Clock::now();
  while (Clock::now() - fed < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    SessionLock lock;
    if (!lock.session() || lock.session()->jobs.empty()) break;
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  load.reset();
  stop_session();
  while (!worker_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  size_t finals_expected = 0, finals_lost = 0;
  std::vector<double> lags;
  for (size_t lane = 0; lane < LANE_COUNT; ++lane) {
    const auto arrived = rows->finals(lane);
    for (const auto& final : expected[lane]) {
      finals_expected += 1;
      const auto found = arrived.find(final.utterance);
      if (found == arrived.end()) {
        finals_lost += 1;
      } else {
        lags.push_back(seconds(found->second - final.speech_end));
      }
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("audio per lane:            %.0f s\n", duration);
  std::printf("final jobs:                %zu, lost before recognition: %zu\n", finals_expected,
              finals_lost);
  std::printf("partial jobs:              %zu, published: %zu (the rest superseded or dropped)\n",
              partials_expected, rows->partials());
  std::printf("queue peak:                %zu of %zu; feed ticks at the bound: %zu\n", queue_peak,
              MAX_QUEUED_JOBS, ticks_at_bound);
  std::printf("lag to the final row (s):  median %.2f, p90 %.2f, worst %.2f\n",
              percentile(lags, 0.5), percentile(lags, 0.9), percentile(lags, 1.0));
  std::printf("peak resident memory:      %.0f MiB\n", usage.ru_maxrss / 1024.0);
  fs::remove_all(resources);
  return 0;
}
