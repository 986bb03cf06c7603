// The cost of one "inputs" poll against a private PulseAudio server with four devices: two
// output devices, the sink that feeds the virtual microphone, and the microphone itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>

#include "audio/devices.h"

namespace {

const std::filesystem::path SERVER_DIR = PENDREL_BENCH_PULSE_DIR;
const std::filesystem::path SERVER_SCRIPT = PENDREL_PULSE_SERVER_SCRIPT;

// The server lives from the first poll to the end of the program; nothing of the system's.
struct PrivateServer {
  PrivateServer() {
    setenv("XDG_RUNTIME_DIR", (SERVER_DIR / "run").c_str(), 1);
    setenv("HOME", (SERVER_DIR / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (SERVER_DIR / "home/.config").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + (SERVER_DIR / "run/pulse/native").string()).c_str(), 1);
    ready = run("start") &&
            std::system("pactl load-module module-null-sink sink_name=headphones >/dev/null") == 0;
  }
  ~PrivateServer() { run("stop"); }
  bool run(const std::string& action) {
    return std::system(
               (SERVER_SCRIPT.string() + " " + action + " " + SERVER_DIR.string()).c_str()) == 0;
  }
  bool ready = false;
};

void BM_ListAudioDevices(benchmark::State& state) {
  static PrivateServer server;
  if (!server.ready) {
    state.SkipWithError("the private PulseAudio server did not start");
    return;
  }
  std::vector<double> millis;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto list = list_audio_devices();
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    benchmark::DoNotOptimize(list);
  }
  state.counters["mean_ms"] =
      std::accumulate(millis.begin(), millis.end(), 0.0) / static_cast<double>(millis.size());
  state.counters["worst_ms"] = *std::max_element(millis.begin(), millis.end());
}
BENCHMARK(BM_ListAudioDevices)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
