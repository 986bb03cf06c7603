// The capture path against a real PulseAudio server that the test fixture starts privately:
// devices made for each test (null sinks and a remapped virtual microphone), sounds played
// into them with paplay, and what the capture threads deliver at 16 kHz.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/capture.h"
#include "audio/devices.h"
#include "core/session.h"
#include "tests/audio/audio_recorder.h"
#include "tests/support/core_doubles.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Holds the server's runtime and home directories, its pid file and the sounds. It must stay above
// PRIVATE_SERVER, whose initializer reads it: globals of one source file are initialized in the
// order they are written.
const std::filesystem::path SERVER_DIR = PENDREL_TEST_PULSE_DIR;

// Every client of this process, libpulse and the command-line tools, talks to the private server.
const bool PRIVATE_SERVER = [] {
  // This runs during static initialization, before any test can connect, and child processes
  // started by popen and system inherit the values. The last argument overwrites what the user's
  // desktop session has set, which would otherwise lead to the user's own server.
  setenv("XDG_RUNTIME_DIR", (SERVER_DIR / "run").c_str(), 1);
  setenv("HOME", (SERVER_DIR / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (SERVER_DIR / "home/.config").c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + (SERVER_DIR / "run/pulse/native").string()).c_str(), 1);
  return true;
}();

// Gives the command's standard output without trailing newlines. A non-zero exit fails the running
// test but does not end it, and the output read so far is still returned.
std::string shell_output(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  EXPECT_EQ(pclose(pipe), 0) << command;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// A name no other test process uses.
std::string unique_name(const std::string& stem) {
  // There is a current test only while one runs, so this cannot serve globals. The same stem gives
  // the same name again within a test, so a loop must unload one device before it makes the next.
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = stem + "_" + test->name() + "_" + std::to_string(getpid());
  // Names of parameterized tests contain slashes, and play_tone_in uses the sink's name as a file
  // name.
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

// One word for sh, whatever it holds.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  // Between single quotes sh takes everything literally but the quote itself, so each quote closes
  // the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Module arguments that set a device's description, spaces included.
std::string described(const std::string& key, const std::string& description) {
  // Three layers of quoting, one for each reader: the shell, the module's argument parser and the
  // property list. For "sink_properties" and "Feed" the result is
  // 'sink_properties="device.description='\''Feed'\''"'.
  return shell_quote(key + "=\"device.description='" + description + "'\"");
}

// A module loaded for one test; unloaded at its end unless the test did it.
class Module {
 public:
  // pactl prints the index of the new module, which is kept as text for unloading. The arguments
  // reach the shell as they are, so text with spaces must be quoted beforehand.
  explicit Module(const std::string& arguments)
      : index_(shell_output("pactl load-module " + arguments)) {}
  ~Module() { unload(); }
  // A copy would hold the same index and unload the module a second time.
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  void unload() {
    // An empty index means that nothing was loaded or that it was unloaded already, so the
    // destructor does nothing after an explicit call. Complaints of pactl are discarded because
    // they would land in the stderr that a test may be capturing.
    if (!index_.empty()) std::system(("pactl unload-module " + index_ + " 2>/dev/null").c_str());
    index_.clear();
  }

 private:
  std::string index_;
};

// The name must stay declared before the module: members are initialized in that order, and the
// module's arguments contain the name.
struct NullSink {
  NullSink(const std::string& stem, const std::string& spec, const std::string& description)
      : name(unique_name(stem)),
        module("module-null-sink sink_name=" + name + " " + spec + " norewinds=1 " +
               described("sink_properties", description)) {}
  std::string name;
  Module module;
};

// A clocked microphone: a source remapped from the monitor of a null sink that sounds feed.
struct VirtualMic {
  // Sounds are played into feed.name and heard at name. The order of the members matters twice:
  // the source needs the feed's monitor when it is loaded, and at the end it is unloaded before
  // the sink it reads from.
  explicit VirtualMic(const std::string& description)
      : feed("feed", "rate=16000 format=s16le channels=1", "Feed"),
        name(unique_name("mic")),
        module("module-remap-source master=" + feed.name + ".monitor source_name=" + name + " " +
               described("source_properties", description)) {}
  NullSink feed;
  std::string name;
  Module module;
};

void play(const std::string& sink, const std::string& sound) {
  auto file = SERVER_DIR / sound;
  // This returns once paplay has exited. A failed ASSERT leaves this helper alone, and the calling
  // test goes on.
  ASSERT_EQ(std::system(("paplay -d " + sink + " " + file.string()).c_str()), 0);
}

// One second of the 440 Hz tone at 0.5, 48 kHz interleaved float, in the channels marked true
// and silent in the others, played in the sink's own layout so the server does not remix it.
void play_tone_in(const std::string& sink, const std::string& channel_map,
                  const std::vector<bool>& toned) {
  auto file = SERVER_DIR / (sink + ".f32");
  {
    // The inner scope closes the stream, so all samples are in the file before pacat reads it.
    std::ofstream out(file, std::ios::binary);
    for (int frame = 0; frame < 48000; ++frame) {
      float sample = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * frame / 48000.0));
      // One flag for each channel, in the order of channel_map. With six channels each frame has
      // six floats, 288000 for the whole second.
      for (bool on : toned) {
        float value = on ? sample : 0.0f;
        out.write(reinterpret_cast<const char*>(&value), sizeof value);
      }
    }
  }
  auto command = "pacat --playback --raw --format=float32le --rate=48000 --channels=" +
                 std::to_string(toned.size()) + " --channel-map=" + channel_map + " -d " + sink +
                 " < " + file.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::filesystem::remove(file);
}

// A capture thread on the real layer, recording what it delivers.
struct LiveCapture {
  // The thread uses the recorder and the stop signal through this object, so it is started in the
  // constructor's body, when both exist, and joined in the destructor before either goes away.
  AudioRecorder recorder;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::thread thread;

  LiveCapture(size_t lane, const std::string& uid) {
    thread = std::thread([this, lane, uid] {
      capture_thread(CaptureLinks{platform_audio_layer(), recorder.sink()}, 11, lane, uid, stop);
    });
  }
  ~LiveCapture() { finish(); }
  // May be called repeatedly, also after a test joined the thread itself, since a joined thread is
  // no longer joinable. Once it returns, no further delivery can arrive from this thread.
  void finish() {
    stop->requested.store(true);
    if (thread.joinable()) thread.join();
  }
  // A null sink's monitor delivers from the moment the stream runs, silence included.
  bool await_running() { return recorder.await_count(1); }

  std::vector<float> samples() {
    std::vector<float> all;
    for (const auto& d : recorder.deliveries()) {
      // A delivery without samples marks the end of a lane and adds no sound.
      if (d.samples) all.insert(all.end(), d.samples->begin(), d.samples->end());
    }
    return all;
  }
};

std::vector<float> read_floats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The file is bare floats without a header, so its size gives the count; left-over bytes short
  // of a whole float are ignored.
  std::vector<float> samples(std::filesystem::file_size(path) / sizeof(float));
  in.read(reinterpret_cast<char*>(samples.data()),
          static_cast<std::streamsize>(samples.size() * sizeof(float)));
  return samples;
}

// RMS of consecutive 20 ms frames at 16 kHz.
std::vector<double> envelope(std::span<const float> samples) {
  std::vector<double> frames;
  // 20 ms at 16 kHz are 320 samples. An incomplete last frame is dropped: 1000 samples give three
  // frames and leave 40 unused.
  for (size_t start = 0; start + 320 <= samples.size(); start += 320) {
    double sum = 0;
    for (size_t i = start; i < start + 320; ++i)
      sum += static_cast<double>(samples[i]) * samples[i];
    frames.push_back(std::sqrt(sum / 320));
  }
  return frames;
}

// The Pearson correlation: a constant gain or offset does not change it, so a test of loudness
// needs its own check. Here b must be at least as long as a, whose length rules every loop.
double correlation(std::span<const double> a, std::span<const double> b) {
  double mean_a = 0, mean_b = 0;
  for (size_t i = 0; i < a.size(); ++i) mean_a += a[i], mean_b += b[i];
  mean_a /= static_cast<double>(a.size());
  mean_b /= static_cast<double>(a.size());
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - mean_a) * (b[i] - mean_b);
    aa += (a[i] - mean_a) * (a[i] - mean_a);
    bb += (b[i] - mean_b) * (b[i] - mean_b);
  }
  // A constant or empty input has no variance, and the result is then 0 instead of a division by
  // zero.
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

struct ToneReading {
  double rms = 0;
  double frequency = 0;
};

// Half a second from the middle of the tone: its RMS and its frequency from the rising zero
// crossings. The tone is where the 20 ms envelope exceeds half its peak.
ToneReading read_tone(std::span<const float> samples) {
  const size_t window = 8000;
  auto frames = envelope(samples);
  if (frames.empty()) return {};
  double peak = *std::max_element(frames.begin(), frames.end());
  auto loud = [peak](double frame) { return frame > peak / 2; };
  // In complete silence no frame is above the peak of 0. Then first is the frame count and last
  // wraps around to one below zero, so that first + last + 1 is still the frame count and the
  // middle of the recording is read, with an RMS of 0.
  size_t first =
      static_cast<size_t>(std::find_if(frames.begin(), frames.end(), loud) - frames.begin());
  size_t last =
      frames.size() - 1 -
      static_cast<size_t>(std::find_if(frames.rbegin(), frames.rend(), loud) - frames.rbegin());
  // With loud frames 10 to 59 this is 70 * 320 / 2 = 11200, halfway between the tone's start at
  // sample 3200 and its end at 19200. The window then covers samples 7200 to 15199.
  size_t middle = (first + last + 1) * 320 / 2;
  // A recording too short for the window gives zeros, which fail the tests' expectations instead
  // of reading outside the samples.
  if (middle < window / 2 || middle + window / 2 > samples.size()) return {};
  auto part = samples.subspan(middle - window / 2, window);
  double sum = 0;
  int crossings = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    sum += static_cast<double>(part[i]) * part[i];
    // The window lasts half a second, so 440 Hz gives about 220 crossings and each one counts for
    // 2 Hz. The tests' tolerance of 6 Hz therefore allows three too many or too few.
    if (i > 0 && part[i - 1] < 0 && part[i] >= 0) ++crossings;
  }
  return ToneReading{std::sqrt(sum / window), crossings / (window / 16000.0)};
}

bool capture_thread_running() {
  // On Linux each thread of the process has a directory here whose comm file holds its name, so
  // this depends on capture threads being named with the prefix below. A thread that ends before
  // its file is opened yields an empty name and is not counted.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("capture-", 0) == 0) return true;
  }
  return false;
}

template <class Condition>
bool eventually(Condition condition) {
  // Up to 1000 tries with pauses of 10 ms, about ten seconds plus the time the condition itself
  // takes. The condition is called again and again, so it must bear repetition.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(PulseDeviceListTest, ListsTheVirtualMicrophoneAndNamesTheDefaultOutput) {
  VirtualMic mic("Pendrel List Mic");
  auto before = nlohmann::json::parse(list_audio_devices());
  ASSERT_EQ(shell_output("pactl set-default-source " + mic.name), "");
  auto list = nlohmann::json::parse(list_audio_devices());
  // Restored before the checks, so that an ASSERT that leaves the test below cannot leave the
  // changed default behind.
  shell_output("pactl set-default-source mic");

  EXPECT_EQ(list["output"], "pulse:speakers");
  const nlohmann::json* entry = nullptr;
  for (const auto& input : list["inputs"]) {
    if (input["uid"] == "pulse:" + mic.name) entry = &input;
    // PulseAudio offers a monitor source for each sink; these record output and must not be
    // offered as microphones.
    EXPECT_EQ(input["uid"].get<std::string>().find(".monitor"), std::string::npos) << input;
    EXPECT_NE(input["uid"], "pulse:speakers");
    EXPECT_EQ(input["primary"], input["uid"] == "pulse:" + mic.name) << input;
  }
  ASSERT_NE(entry, nullptr) << list;
  EXPECT_EQ((*entry)["name"], "Pendrel List Mic");
  for (const auto& input : before["inputs"]) {
    if (input["uid"] == "pulse:" + mic.name) {
      EXPECT_FALSE(input["primary"]);
    }
  }
}

TEST(PulseCaptureTest, LaneZeroCapturesWhatIsPlayed) {
  NullSink sink("speech", "rate=48000 format=float32le channels=2", "Speech");
  LiveCapture capture(0, "pulse:" + sink.name);
  ASSERT_TRUE(capture.await_running());
  play(sink.name, "speech.wav");
  // More than 50 blocks of 320 samples are over one second of sound.
  ASSERT_TRUE(capture.recorder.await([](const auto& all) { return all.size() > 50; }));
  capture.finish();

  for (const auto& d : capture.recorder.deliveries()) {
    ASSERT_TRUE(d.samples.has_value());
    EXPECT_EQ(d.samples->size(), 320u);
  }
  // The played file's 20 ms envelope against the capture's, at the best lag in samples.
  auto file = envelope(read_floats(SERVER_DIR / "speech16k.f32"));
  auto captured = capture.samples();
  // Entry i is the sum of the squares of the first i samples, hence the extra entry. The energy of
  // any frame is then one subtraction, which keeps it affordable to try each lag in the loop
  // below.
  std::vector<double> energy_before(captured.size() + 1, 0.0);
  for (size_t i = 0; i < captured.size(); ++i) {
    energy_before[i + 1] = energy_before[i] + static_cast<double>(captured[i]) * captured[i];
  }
  ASSERT_GE(captured.size(), file.size() * 320);
  double best = -1;
  std::vector<double> best_envelope;
  // Capture began at an unknown moment before the sound, so the file is tried at each sample
  // offset where it still fits. A file of 50 frames in 20000 captured samples gives the lags 0 to
  // 4000.
  for (size_t lag = 0; lag + file.size() * 320 <= captured.size(); ++lag) {
    std::vector<double> aligned(file.size());
    for (size_t f = 0; f < file.size(); ++f) {
      size_t start = lag + f * 320;
      aligned[f] = std::sqrt((energy_before[start + 320] - energy_before[start]) / 320);
    }
    double r = correlation(file, aligned);
    if (r > best) best = r, best_envelope = std::move(aligned);
  }
  EXPECT_GT(best, 0.999);
  double file_energy = 0, captured_energy = 0;
  for (size_t f = 0; f < file.size(); ++f) {
    // The correlation says nothing about level, so the energies at the best lag are compared as
    // well, within two percent.
    file_energy += file[f] * file[f];
    captured_energy += best_envelope[f] * best_envelope[f];
  }
  EXPECT_NEAR(captured_energy / file_energy, 1.0, 0.02);
}

TEST(PulseCaptureTest, LaneOneCapturesTheVirtualMicrophone) {
  VirtualMic mic("Pendrel Tone Mic");
  LiveCapture capture(1, "pulse:" + mic.name);
  ASSERT_TRUE(capture.await_running());
  play(mic.feed.name, "tone.wav");
  capture.finish();
  auto tone = read_tone(capture.samples());
  // A sine with a peak of 0.5 has an RMS of 0.5 / sqrt(2), about 0.354.
  EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.02);
  EXPECT_NEAR(tone.frequency, 440, 6);
}

TEST(PulseCaptureTest, EachAcceptedFormatAndRateDeliversTheToneAt16kHz) {
  struct Case {
    std::string spec;
    bool converted;
  };
  for (const auto& c : {Case{"rate=16000 format=s16le channels=1", false},
                        Case{"rate=16000 format=float32le channels=2", false},
                        Case{"rate=48000 format=s32le channels=2", true},
                        Case{"rate=48000 format=float32le channels=1", true},
                        Case{"rate=44100 format=s16le channels=2", true}}) {
    SCOPED_TRACE(c.spec);
    NullSink sink("format", c.spec, "Format");
    LiveCapture capture(0, "pulse:" + sink.name);
    ASSERT_TRUE(capture.await_running());
    play(sink.name, "tone.wav");
    capture.finish();
    // Only the rates other than 16 kHz require blocks of exactly 320 samples; for the others the
    // block size is left open.
    if (c.converted) {
      for (const auto& d : capture.recorder.deliveries()) EXPECT_EQ(d.samples->size(), 320u);
    }
    auto tone = read_tone(capture.samples());
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(tone.frequency, 440, 6);
  }
}

TEST(PulseCaptureTest, DevicesOfEveryChannelCountDeliverTheToneAtItsLevel) {
  struct Case {
    int channels;
    std::string channel_map;
  };
  std::string aux16;
  for (int i = 0; i < 16; ++i) aux16 += (i ? ",aux" : "aux") + std::to_string(i);
  for (const auto& c :
       {Case{1, "mono"}, Case{2, "front-left,front-right"},
        Case{6,
             "front-left,front-left-of-center,front-center,front-right,front-right-of-center,"
             "rear-center"},
        Case{8,
             "front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right"},
        Case{16, aux16}}) {
    SCOPED_TRACE(c.channels);
    NullSink sink("channels",
                  "rate=48000 format=float32le channels=" + std::to_string(c.channels) +
                      " channel_map=" + c.channel_map,
                  "Channels");
    // Capturing starts before the thread does and ends after it is joined, so nothing it prints is
    // missed.
    CaptureStderr();
    LiveCapture capture(0, "pulse:" + sink.name);
    ASSERT_TRUE(capture.await_running());
    // With the same tone in every channel, an average over the channels keeps its level whatever
    // their number; a plain sum would be louder with each channel.
    play_tone_in(sink.name, c.channel_map, std::vector<bool>(c.channels, true));
    capture.finish();
    EXPECT_EQ(GetCapturedStderr(), "");
    auto tone = read_tone(capture.samples());
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(tone.frequency, 440, 6);
  }
}

// A 5.1 layout unlike the server's default one: the tone in one channel reaches the downmix
// from that channel alone, a sixth of its level, wherever the channel sits.
TEST(PulseCaptureTest, ADeviceLayoutIsCapturedWithoutRemixing) {
  const std::string layout = "front-left,front-right,front-center,lfe,side-left,side-right";
  NullSink sink("surround", "rate=48000 format=float32le channels=6 channel_map=" + layout,
                "Surround");
  for (size_t channel = 0; channel < 6; ++channel) {
    SCOPED_TRACE(channel);
    // A new capture for each channel, so that read_tone finds a single tone in the samples.
    LiveCapture capture(0, "pulse:" + sink.name);
    ASSERT_TRUE(capture.await_running());
    std::vector<bool> toned(6, false);
    toned[channel] = true;
    play_tone_in(sink.name, layout, toned);
    capture.finish();
    auto tone = read_tone(capture.samples());
    // One channel of six averaged with five silent ones gives 0.354 / 6, about 0.059.
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0) / 6, 0.002);
    EXPECT_NEAR(tone.frequency, 440, 6);
  }
}

TEST(PulseCaptureTest, TwentyFourBitDevicesEndTheLane) {
  for (std::string format : {"s24le", "s24-32le"}) {
    NullSink sink("i24", "rate=48000 channels=2 format=" + format, "Studio");
    AudioRecorder recorder;
    CaptureStderr();
    // Runs on the test's own thread and returns because the format is refused: nobody sets this
    // stop signal.
    capture_thread(CaptureLinks{platform_audio_layer(), recorder.sink()}, 3, 0,
                   "pulse:" + sink.name, std::make_shared<StopSignal>());
    EXPECT_EQ(GetCapturedStderr(), "Capture 0: Unsupported format i24\n") << format;
    ASSERT_EQ(recorder.deliveries().size(), 1u);
    EXPECT_FALSE(recorder.deliveries()[0].samples.has_value());
  }
}

TEST(PulseCaptureTest, DevicesAreFoundByTheirUidAndDirection) {
  VirtualMic mic("Pendrel Mic");
  struct Case {
    size_t lane;
    std::string uid;
    std::string line;  // empty: capture runs
  };
  // Lane 0 takes outputs and lane 1 inputs, and the prefix matches in any case. A device of the
  // wrong direction gets its own message, while a monitor source counts as not found although the
  // server has it.
  for (const auto& c :
       {Case{1, "PULSE:" + mic.name, ""}, Case{0, "Pulse:speakers", ""},
        Case{1, "pulse:" + mic.name + "_missing", "Capture 1: Device unavailable\n"},
        Case{1, "pulse:speakers", "Capture 1: Device does not support input\n"},
        Case{0, "pulse:" + mic.name, "Capture 0: Device does not support output\n"},
        Case{1, "pulse:speakers.monitor", "Capture 1: Device unavailable\n"}}) {
    SCOPED_TRACE(c.uid);
    CaptureStderr();
    LiveCapture capture(c.lane, c.uid);
    if (c.line.empty()) {
      EXPECT_TRUE(capture.await_running());
      capture.finish();
      EXPECT_EQ(GetCapturedStderr(), "");
      EXPECT_TRUE(capture.recorder.deliveries().front().samples.has_value());
    } else {
      // Joined without a stop request, because the lane has to end by itself and a stop could come
      // before its message.
      capture.thread.join();
      EXPECT_EQ(GetCapturedStderr(), c.line);
    }
  }
}

TEST(PulseCaptureTest, ARemovedDeviceEndsTheLaneOnce) {
  NullSink sink("removed", "rate=48000 format=float32le channels=2", "Removed");
  CaptureStderr();
  LiveCapture capture(0, "pulse:" + sink.name);
  ASSERT_TRUE(capture.await_running());
  sink.module.unload();
  ASSERT_TRUE(capture.recorder.await(
      [](const auto& all) { return !all.empty() && !all.back().samples.has_value(); }));
  capture.thread.join();
  auto lines = GetCapturedStderr();
  EXPECT_EQ(lines, "PulseAudio: Entity killed\nCapture 0: Audio stream interrupted\n");
  size_t failures = 0;
  // Adds one for each delivery without samples; more than one would mean that the loss was
  // reported again.
  for (const auto& d : capture.recorder.deliveries()) failures += !d.samples.has_value();
  EXPECT_EQ(failures, 1u);
}

TEST(PulseNoServerTest, WithoutAServerTheListIsEmptyAndCaptureFindsNoDevice) {
  auto missing = "unix:" + (SERVER_DIR / "run/absent/native").string();
  // Names a socket that the private server does not use; the setting holds for the rest of the
  // process.
  setenv("PULSE_SERVER", missing.c_str(), 1);
  EXPECT_EQ(list_audio_devices(), R"({"inputs":[],"output":null})");
  AudioRecorder recorder;
  CaptureStderr();
  capture_thread(CaptureLinks{platform_audio_layer(), recorder.sink()}, 1, 1, "pulse:mic",
                 std::make_shared<StopSignal>());
  EXPECT_EQ(GetCapturedStderr(), "Capture 1: Device unavailable\n");
}

// The private server frozen as a hung server is, until resumed or at the latest until the end.
class FrozenServer {
 public:
  FrozenServer() {
    std::ifstream(SERVER_DIR / "server.pid") >> pid_;
    // The pid stays 0 if the file cannot be read. The check matters because kill takes 0 and
    // negative numbers as process groups, and 0 would stop the tests themselves.
    frozen_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0;
  }
  ~FrozenServer() { resume(); }
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;
  bool frozen() const { return frozen_; }
  void resume() {
    if (frozen_) kill(pid_, SIGCONT);
    frozen_ = false;
  }

 private:
  pid_t pid_ = 0;
  bool frozen_ = false;
};

template <class Call>
double seconds_taken(Call call) {
  auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search goes on one character after each match, so overlapping ones count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// libpulse alone would wait 30 s for each answer of a stopped server. The bounds below are
// functional deadlines with room to spare, far below that.
TEST(PulseStalledServerTest, AStoppedServerHoldsNothingUpAndIsFoundAgainWhenItGoesOn) {
  NullSink sink("stalled", "rate=48000 format=float32le channels=2", "Stalled");
  VirtualMic mic("Stalled Mic");
  // Taken after the test's devices exist and before the freeze, as the list that must come back
  // once the server goes on.
  const auto listed = list_audio_devices();
  CoreDoubles doubles;
  core_hooks().start_capture = start_capture;
  auto output = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(start_session(false, 1, Languages{}, output));

  CaptureStderr();
  LiveCapture running(0, "pulse:" + sink.name);
  ASSERT_TRUE(running.await_running());
  // Declared after the devices so that it is destroyed before them: unloading their modules with
  // pactl needs a server that answers.
  FrozenServer server;
  ASSERT_TRUE(server.frozen());

  // Each of several polls has to keep the bound, not just the first one that meets the stopped
  // server.
  for (int poll = 0; poll < 3; ++poll) {
    std::string list;
    EXPECT_LT(seconds_taken([&] { list = list_audio_devices(); }), 2.0) << poll;
    EXPECT_EQ(list, R"({"inputs":[],"output":null})");
  }
  // The running lane ends as a failed stream, once.
  EXPECT_TRUE(running.recorder.await(
      [](const auto& all) { return !all.empty() && !all.back().samples.has_value(); }));
  running.thread.join();

  // A lane started now ends within seconds with its status; "source" and "stop" answer at once.
  EXPECT_LT(seconds_taken([&] { EXPECT_TRUE(select_source(1, 1, 6, "pulse:" + mic.name)); }), 0.5);
  EXPECT_TRUE(eventually([&] { return !output->bodies().empty(); }));
  EXPECT_EQ(output->messages(),
            (std::vector<nlohmann::json>{{{"session", 1},
                                          {"token", 6},
                                          {"source", "mic"},
                                          {"status", std::string(CAPTURE_UNAVAILABLE_STATUS)}}}));
  EXPECT_LT(seconds_taken([&] { EXPECT_TRUE(select_source(1, 0, 7, "pulse:" + sink.name)); }), 0.5);
  EXPECT_LT(seconds_taken(stop_session), 0.5);
  // Checked before the server is resumed, so the threads must get away from a server that still
  // gives no answer.
  EXPECT_TRUE(eventually([] { return !capture_thread_running(); }));

  server.resume();
  EXPECT_TRUE(eventually([&] { return list_audio_devices() == listed; }));
  LiveCapture again(0, "pulse:" + sink.name);
  EXPECT_TRUE(again.await_running());
  again.finish();
  EXPECT_TRUE(again.recorder.deliveries().front().samples.has_value());

  auto lines = GetCapturedStderr();
  // Counted instead of comparing the whole text, since the lane 0 capture that was started and
  // stopped meanwhile may add lines of its own.
  EXPECT_EQ(occurrences(lines, "PulseAudio: Timeout\nCapture 0: Audio stream interrupted\n"), 1u)
      << lines;
  EXPECT_EQ(occurrences(lines, "Capture 1: Device unavailable\n"), 1u) << lines;
}

// A suspended device sends nothing but its server still answers: the lane waits for it.
TEST(PulseStalledServerTest, ASuspendedDeviceKeepsItsLane) {
  NullSink sink("suspended", "rate=48000 format=float32le channels=2", "Suspended");
  CaptureStderr();
  LiveCapture capture(0, "pulse:" + sink.name);
  ASSERT_TRUE(capture.await_running());
  shell_output("pactl suspend-sink " + sink.name + " 1");
  auto failed = [](const auto& all) { return !all.empty() && !all.back().samples.has_value(); };
  // Here the time-out is the wanted result: five seconds pass without the lane failing.
  EXPECT_FALSE(capture.recorder.await(failed, std::chrono::seconds(5)));
  shell_output("pactl suspend-sink " + sink.name + " 0");
  size_t before = capture.recorder.deliveries().size();
  // Ten blocks beyond those already recorded show that sound flows again after the suspension.
  EXPECT_TRUE(capture.recorder.await_count(before + 10));
  capture.finish();
  EXPECT_EQ(GetCapturedStderr(), "");
}

// The whole road: "source" starts a capture thread whose blocks reach the session's segmenter,
// and a vanished device turns into the lane's status message.
TEST(PulseSessionTest, CapturedSpeechQueuesJobsAndALostDeviceSetsTheLaneStatus) {
  CoreDoubles doubles;
  core_hooks().start_capture = start_capture;
  auto output = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(start_session(false, 1, Languages{}, output));
  NullSink sink("session", "rate=44100 format=s16le channels=2", "Session");
  ASSERT_TRUE(select_source(1, 0, 5, "pulse:" + sink.name));
  ASSERT_TRUE(view_session().capturing[0]);
  play(sink.name, "speech.wav");
  // Jobs appear only if captured blocks went all the way from the thread into the session.
  EXPECT_TRUE(eventually([] { return view_session().jobs > 0; }));

  sink.module.unload();
  EXPECT_TRUE(eventually([&] { return !output->bodies().empty(); }));
  auto messages = output->messages();
  // The lost device must be reported once, with the token given to select_source and lane 0 named
  // "system".
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (nlohmann::json{{"session", 1},
                                         {"token", 5},
                                         {"source", "system"},
                                         {"status", std::string(CAPTURE_UNAVAILABLE_STATUS)}}));
  // The thread has to end on its own after the loss; the test does not ask it to stop.
  EXPECT_TRUE(eventually([] { return !capture_thread_running(); }));
}

}  // namespace
