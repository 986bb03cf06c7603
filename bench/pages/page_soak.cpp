// The real program with both lanes busy for a while: the caption window on, Start pressed, speech
// played without pause into the output device and the microphone. Every interval it prints the
// proportional set size of each window's web process and the CPU used since the last line (the
// main page's web process, the caption window's, and the whole program with all its children);
// at the end a linear fit of the caption window's memory after the warm-up.
//   page_soak SPEECH_WAV MINUTES [--interval=S] [--warmup=MIN] [--acceleration=keep|never|always]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/wiring.h"
#include "bench/pages/proc_stats.h"
#include "platform/linux/shell_gtk.h"
#include "tests/support/page_driver.h"
#include "ui/caption_window.h"

namespace {

// With the defaults a run prints about 20 lines, one a minute, and the fit uses those from minute
// 10 on.
struct Options {
  std::string speech;
  double minutes = 20;
  int interval_s = 60;
  double warmup_min = 10;
  std::string acceleration = "keep";
};

// Filled by parse() before the program starts; soak() and the players read it from here because
// the scenario is passed without arguments.
Options OPTIONS;

// utime + stime of /proc/PID/stat, in seconds.
double cpu_seconds(int pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may itself hold spaces or parentheses, so fields are
  // counted from the last ')'. In "42 (a b) S 1" the text after it starts at S, which is field 3;
  // utime and stime are fields 14 and 15.
  auto close = stat.rfind(')');
  // Text without a name field, such as an empty read, counts as 0 s.
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);
    if (index == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// This process and every process below it.
std::vector<int> program_processes() {
  // One snapshot of pid to parent, taken before the walk, so the walk sees a single picture of the
  // tree.
  std::map<int, int> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    parents[std::stoi(name)] = parent_of(std::stoi(name));
  }
  std::vector<int> out{getpid()};
  // Breadth-first: children are appended to the list being walked, so it goes by index, as
  // push_back may invalidate iterators.
  for (size_t i = 0; i < out.size(); ++i) {
    for (auto [pid, parent] : parents) {
      if (parent == out[i]) out.push_back(pid);
    }
  }
  return out;
}

// The speech players are the bench's, not the program's.
double program_cpu_seconds() {
  // Covers only the processes alive at the call; the time of one that has ended is no longer in
  // the sum.
  double total = 0;
  for (int pid : program_processes()) {
    if (!read_text("/proc/" + std::to_string(pid) + "/comm").starts_with("paplay")) {
      total += cpu_seconds(pid);
    }
  }
  return total;
}

// A field of /proc/PID/smaps_rollup in MiB, or the sum of several ("Private_Clean:", ...).
double rollup_mib(int pid, std::initializer_list<std::string_view> fields) {
  std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  double kib = 0;
  while (std::getline(lines, line)) {
    for (auto field : fields) {
      // The colon in the field name keeps "Pss:" from also matching lines such as "Pss_Anon:".
      // std::stod skips the padding and stops at the unit, so "Pss:   2048 kB" adds 2048 and gives
      // 2 MiB.
      if (line.starts_with(field)) kib += std::stod(line.substr(field.size()));
    }
  }
  return kib / 1024.0;
}

double pss_mib(int pid) { return rollup_mib(pid, {"Pss:"}); }

// Pages of the process alone; unlike PSS it does not move when other processes map or unmap
// the same libraries.
double private_mib(int pid) { return rollup_mib(pid, {"Private_Clean:", "Private_Dirty:"}); }

// The web process that runs the window's page: the one whose main thread a busy page moves.
int web_process_of(ShellWindow& window) {
  std::vector<int> candidates;
  for (int pid : program_processes()) {
    // The kernel cuts command names to 15 characters, hence the shortened name.
    if (read_text("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitWebProces")) {
      candidates.push_back(pid);
    }
  }
  std::map<int, double> before;
  for (int pid : candidates) before[pid] = main_thread_ns(pid);
  // Keeps the page's main thread busy for 400 ms; the candidate whose main-thread time grew most
  // since the reading above is the window's. The result is -1 when none grew.
  run_js(window, "const t = performance.now(); while (performance.now() - t < 400) {} return 1;");
  int best = -1;
  double most = 0;
  for (int pid : candidates) {
    double moved = main_thread_ns(pid) - before[pid];
    if (moved > most) best = pid, most = moved;
  }
  return best;
}

// Any word other than "never" and "always", such as the default "keep", leaves WebKit's policy as
// it is.
void set_acceleration(ShellWindow& window) {
  WebKitSettings* settings = webkit_web_view_get_settings(web_view_of(window));
  if (OPTIONS.acceleration == "never") {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  } else if (OPTIONS.acceleration == "always") {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
}

// Read back from the settings instead of echoing the option, so a run with "keep" still reports
// the policy in force.
std::string acceleration_name(ShellWindow& window) {
  switch (webkit_settings_get_hardware_acceleration_policy(
      webkit_web_view_get_settings(web_view_of(window)))) {
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER:
      return "never";
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS:
      return "always";
    default:
      return "on-demand";
  }
}

// Plays the speech file into one device again and again, one paplay at a time.
struct Player {
  std::string device;
  // Names a live child only while playing is true.
  GPid pid = 0;
  bool playing = false;
  // Set once by stop(); from then on play() does nothing.
  bool stopped = false;

  void play() {
    if (stopped) return;
    gchar* argv[] = {const_cast<gchar*>("paplay"), const_cast<gchar*>("-d"), device.data(),
                     OPTIONS.speech.data(), nullptr};
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself and the watch below could
    // not report its exit. When the spawn fails playing stays false, so stop() has nothing to wait
    // for.
    if (!g_spawn_async(nullptr, argv, nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                       nullptr, &pid, nullptr)) {
      return;
    }
    playing = true;
    // The watch holds a pointer to this Player, which must therefore stay at its address until the
    // child has exited. Each exit starts the next round, which adds a watch of its own.
    g_child_watch_add(
        pid,
        [](GPid child, gint, gpointer data) {
          g_spawn_close_pid(child);
          auto& player = *static_cast<Player*>(data);
          player.playing = false;
          player.play();
        },
        this);
  }

  void stop() {
    // Must come before the signal: the watch calls play() when the child exits and would otherwise
    // start another paplay.
    stopped = true;
    // The check matters because pid is 0 before the first spawn, and kill() with 0 signals the
    // whole process group.
    if (playing) kill(pid, SIGTERM);
    wait_until([&] { return !playing; }, 5000);
  }
};

struct Sample {
  double minutes;
  double mib;
};

// Least squares of memory (MiB) over time (hours): slope and R².
std::pair<double, double> fit(const std::vector<Sample>& samples) {
  // Needs samples at two or more different times. For 100, 101 and 102 MiB at minutes 0, 30 and
  // 60, x is 0, 0.5 and 1, the slope is 3 / 1.5 = 2 MiB/h and R² is 1.
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
  for (const auto& s : samples) {
    double x = s.minutes / 60.0;
    n += 1, sx += x, sy += s.mib, sxx += x * x, sxy += x * s.mib, syy += s.mib * s.mib;
  }
  double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  double r = (n * sxy - sx * sy) / std::sqrt((n * sxx - sx * sx) * (n * syy - sy * sy));
  return {slope, r * r};
}

// Everything that would disturb the figures comes first: loading, the policy, finding the
// processes and starting the session. Measuring begins once both players run, and the session is
// stopped only after the last figure is reported.
void soak() {
  auto& main = *find_window("main");
  auto& cc = *OVERLAY_WINDOW.load();
  if (!page_ready(main, 20000) || !page_ready(cc, 20000)) {
    std::fprintf(stderr, "page_soak: the pages did not load\n");
    exit_application(1);
    return;
  }
  set_acceleration(main);
  set_acceleration(cc);
  report("acceleration", acceleration_name(main));
  // Looked up before Start is pressed, while the busy script has little other page work to compete
  // with.
  const int main_process = web_process_of(main);
  const int cc_process = web_process_of(cc);
  report("web_processes",
         "main " + std::to_string(main_process) + ", cc " + std::to_string(cc_process));

  run_js(main, "document.querySelector('nav button.cc').click(); return 1;");
  report("start", press(main, "Start"));
  // run_js gives the result as JSON, so a string is compared with its quotes and a number, as
  // below, without.
  wait_until([&] {
    return run_js(main, "return document.querySelector('nav small').textContent") ==
           "\"Listening\"";
  });
  // The page learns the default output from its once-a-second device poll.
  wait_until([&] {
    return run_js(main, "return document.querySelectorAll('aside[role=status]').length") == "0";
  });
  Player speakers{"speakers"};
  Player mic{"micfeed"};
  speakers.play();
  mic.play();

  std::printf(
      "minute\tcc_pss_mib\tcc_private_mib\tmain_pss_mib\tmain_web_cpu_%%\tcc_web_cpu_%%\tprogram_"
      "cpu_%%\trows\n");
  std::vector<Sample> pss;
  std::vector<Sample> own;
  const auto begin = std::chrono::steady_clock::now();
  auto last = begin;
  // Starting values for the differences; each printed line covers only the time since the one
  // before.
  double main_cpu = cpu_seconds(main_process);
  double cc_cpu = cpu_seconds(cc_process);
  double all_cpu = program_cpu_seconds();
  const double all_cpu_begin = all_cpu;
  auto elapsed_min = [&](auto now) {
    return std::chrono::duration<double>(now - begin).count() / 60.0;
  };
  while (elapsed_min(std::chrono::steady_clock::now()) < OPTIONS.minutes) {
    // Counted from the actual time of the last line, so a late wake-up does not shorten the next
    // interval.
    auto next = last + std::chrono::seconds(OPTIONS.interval_s);
    wait_until([&] { return std::chrono::steady_clock::now() >= next; },
               OPTIONS.interval_s * 1000 + 1000);
    auto now = std::chrono::steady_clock::now();
    // CPU shares are divided by the time that really passed, not by the nominal interval: 30 CPU
    // seconds in 60 s print as 50. Work on several cores can exceed 100.
    double seconds = std::chrono::duration<double>(now - last).count();
    last = now;
    double main_now = cpu_seconds(main_process);
    double cc_now = cpu_seconds(cc_process);
    double all_now = program_cpu_seconds();
    pss.push_back({elapsed_min(now), pss_mib(cc_process)});
    own.push_back({elapsed_min(now), private_mib(cc_process)});
    std::printf("%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%s\n", pss.back().minutes,
                pss.back().mib, own.back().mib, pss_mib(main_process),
                100 * (main_now - main_cpu) / seconds, 100 * (cc_now - cc_cpu) / seconds,
                100 * (all_now - all_cpu) / seconds,
                run_js(main, "return document.querySelectorAll('article').length").c_str());
    // Makes each line appear at once even when the output goes to a file or pipe, where stdout is
    // buffered in blocks.
    std::fflush(stdout);
    main_cpu = main_now, cc_cpu = cc_now, all_cpu = all_now;
  }
  speakers.stop();
  mic.stop();

  double total_min = elapsed_min(std::chrono::steady_clock::now());
  // Divided by two because both lanes run the whole time: 240 CPU seconds in 20 minutes give 240 /
  // (2 * 20) = 6.
  report("program_cpu_s_per_lane_minute",
         std::to_string((program_cpu_seconds() - all_cpu_begin) / (2 * total_min)));
  auto report_fit = [&](const std::string& key, const std::vector<Sample>& samples) {
    std::vector<Sample> settled;
    for (const auto& s : samples) {
      if (s.minutes >= OPTIONS.warmup_min) settled.push_back(s);
    }
    // Two points always lie on a line, so a fit over fewer than three would say nothing; the key
    // is then left out of the report.
    if (settled.size() < 3) return;
    auto [slope, r2] = fit(settled);
    char line[128];
    std::snprintf(line, sizeof line, "%.2f MiB/h (R² %.2f, %zu samples from minute %.0f)", slope,
                  r2, settled.size(), OPTIONS.warmup_min);
    report(key, line);
  };
  report_fit("cc_pss_fit", pss);
  report_fit("cc_private_fit", own);
  press(main, "Stop");
  exit_application(0);
}

// Refuses missing arguments, unknown options and a length or interval that is not positive. The
// acceleration word is taken unchecked.
bool parse(int argc, char** argv) {
  if (argc < 3) return false;
  OPTIONS.speech = argv[1];
  OPTIONS.minutes = std::atof(argv[2]);
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--interval=")) {
      // The offsets 11, 9 and 15 are the lengths of the option prefixes, so only the value is
      // read.
      OPTIONS.interval_s = std::atoi(arg.c_str() + 11);
    } else if (arg.starts_with("--warmup=")) {
      OPTIONS.warmup_min = std::atof(arg.c_str() + 9);
    } else if (arg.starts_with("--acceleration=")) {
      OPTIONS.acceleration = arg.substr(15);
    } else {
      return false;
    }
  }
  // std::atof and std::atoi give 0 for text that is no number, so such a length or interval is
  // refused here too.
  return OPTIONS.minutes > 0 && OPTIONS.interval_s > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) {
    std::fprintf(stderr,
                 "usage: page_soak SPEECH_WAV MINUTES [--interval=S] [--warmup=MIN] "
                 "[--acceleration=keep|never|always]\n");
    return 2;
  }
  // The final 0 keeps a value already set in the environment.
  setenv("GGML_NO_BACKTRACE", "1", 0);
  // The hooks must be in place before the program starts, since its commands run through them.
  wire_core_hooks();
  run_program_with_scenario(soak);
}
