// The real program's windows under the tests' X server: each test runs the probe (the program
// with one scenario) or the program itself as a child process and checks what it reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/compute_threads.h"
#include "tests/support/program_run.h"

namespace {

using nlohmann::json;

// Runs the program with the display given, the tests' shared one by default, or none.
ProgramRun run(const std::vector<std::string>& args,
               std::optional<std::string> display = read_line(DISPLAY_STATE)) {
  // The inherited DISPLAY is dropped before one is added, so passing nullopt leaves the child with
  // no display even when the tests themselves run under one.
  ProgramEnvironment environment{{"DISPLAY="}, {}};
  if (display) environment.added.push_back("DISPLAY=" + *display);
  // The process id keeps test processes that run side by side off each other's output files. Runs
  // within one process share the name, which works because they follow one another.
  std::string base = testing::TempDir() + "/program_test_" + std::to_string(getpid());
  ProgramRun result = run_program(args, environment, base, std::chrono::seconds(100));
  // The result already holds the text of both files, so the tests can still read it after they are
  // removed.
  unlink((base + ".out").c_str());
  unlink((base + ".err").c_str());
  return result;
}

ProgramRun probe(const std::string& scenario) {
  ProgramRun result = run({PROBE, scenario});
  // This records a failure without ending the test, so the expectations that follow still show
  // which values were reported. Scenarios meant to end with another code have to go through run()
  // instead.
  if (result.code != 0)
    ADD_FAILURE() << scenario << " ended with " << result.code << ":\n" << result.err;
  return result;
}

TEST(Program, MainWindowOpensAt940x600AndRefusesToShrinkBelow650x390) {
  ProgramRun result = probe("window");
  // A value that parses as JSON is compared as JSON, so the probe's 1 is a number here, while
  // 940x600 stays a string.
  EXPECT_EQ(result.value("ready"), 1);
  EXPECT_EQ(result.value("size"), "940x600");
  // The probe asks for 300x200, so this size comes from the window's minimum and not from the
  // request.
  EXPECT_EQ(result.value("shrunk"), "650x390");
  EXPECT_EQ(result.value("resizable"), 1);
  EXPECT_EQ(result.value("title"), "Pendrel");
  EXPECT_EQ(result.value("acceleration"), "never");
}

TEST(Program, PageRequestsToAnotherOriginAreBlocked) {
  ProgramRun result = probe("origin");
  EXPECT_EQ(result.value("fetch"), "blocked");
  // The name comes from the page's own policy violation event, which tells a blocked request from
  // one that merely failed to connect.
  EXPECT_EQ(result.value("violated"), "connect-src");
  EXPECT_EQ(result.value("socket"), "blocked");
  EXPECT_EQ(result.value("stream"), "blocked");
  // Counted at the listener after the fetches, the socket, the stream and an attempted navigation,
  // so nothing got as far as a TCP connection.
  EXPECT_EQ(result.value("connections"), 0);
  EXPECT_EQ(result.value("location"), "pendrel://localhost/index.html");
}

TEST(Program, WindowDragIsAdmittedOnlyFromTheCaptionWindow) {
  ProgramRun result = probe("drag");
  EXPECT_EQ(result.value("main_drag"),
            "rejected: window.start_drag not allowed on window \"main\"");
  // A call that succeeds without a result gives JSON null; a refusal would be text starting with
  // "rejected:".
  EXPECT_EQ(result.value("cc_drag"), nullptr);
  EXPECT_EQ(result.value("cc_maximize"),
            "rejected: window.toggle_maximize not allowed on window \"cc\"");
  EXPECT_EQ(result.value("cc_regions"), 2);
}

TEST(Program, RefreshOverlayShowsTheLinesAndNoRowsHidesTheWindow) {
  ProgramRun result = probe("overlay");
  EXPECT_EQ(result.value("hidden_at_start"), 1);
  EXPECT_EQ(result.value("shown"), 1);
  EXPECT_EQ(result.value("sections"), json::array({"Computer · hello\n你好", ""}));
  // Each refresh replaces both boxes: the row sent for the second box alone also empties the
  // first.
  EXPECT_EQ(result.value("from_thread"), json::array({"", "Mic · hi"}));
  EXPECT_EQ(result.value("hidden"), 1);
  // A refresh queued from another thread is still waiting when the main thread hides the window.
  // The probe reads the visibility only after a marker queued behind that refresh has run.
  EXPECT_EQ(result.value("overtaken_stays_hidden"), 1);
  EXPECT_EQ(result.value("cc_size"), "700x220");
  // Centred, 40 pixels above the bottom of the work area (the tests' screen has scale 1).
  json area = json::parse("[" + result.values["work_area"] + "]");
  // The probe leaves out work_area when it finds no monitor, and the indexing below needs all four
  // numbers.
  ASSERT_EQ(area.size(), 4u);
  // With a work area of 0,0,1280,800, for example, x is (1280 - 700) / 2 = 290 and y is 800 - 220
  // - 40 = 540.
  int x = area[0].get<int>() + (area[2].get<int>() - 700) / 2;
  int y = area[1].get<int>() + area[3].get<int>() - 220 - 40;
  EXPECT_EQ(result.value("cc_position"), std::to_string(x) + "," + std::to_string(y));
}

TEST(Program, DestroyingMainDuringASessionEndsItAndExitsWithZero) {
  ProgramRun result = probe("session-exit");
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.value("start"), nullptr);
  EXPECT_EQ(result.value("message"),
            json::parse(R"({"session":7,"token":0,"source":"system","row":{"id":1000001,"rev":0,)"
                        R"("text":"hello","translation":"你好","final":false}})"));
  // The scenario never refreshes the overlay itself; publishing a row in a session started with cc
  // on is what shows the window.
  EXPECT_EQ(result.value("cc_shown"), 1);
  // This value and the next two are reported from the listener for the main window's Destroyed
  // event, so they describe the state at that moment.
  EXPECT_EQ(result.value("cancel_requested"), 1);
  EXPECT_EQ(result.value("session_running"), 0);
  EXPECT_EQ(result.value("cc_visible_at_exit"), 0);
}

TEST(Program, BridgeAnswersEveryCallAndKeepsChannelOrder) {
  ProgramRun result = probe("bridge");
  EXPECT_EQ(result.value("unknown"), "rejected: Command nope not found");
  EXPECT_EQ(result.value("bad_args"),
            "rejected: invalid args `enabled` for command `overlay`: command overlay missing "
            "required key enabled");
  EXPECT_EQ(result.value("stop"), nullptr);
  EXPECT_EQ(result.value("bad_channel"), "rejected: invalid channel reference `elsewhere`");
  EXPECT_EQ(result.value("installed"), true);
  EXPECT_EQ(result.value("flood"), "in order");
  // The number of messages, over 100 rounds of 20, that came before the reply they followed.
  EXPECT_EQ(result.value("race_pool_false"), 0);
  // "false" answers on the main thread and "true" from the pool. Each round first queues 20 busy
  // tasks of 200 microseconds on the main loop, giving messages a chance to overtake the reply.
  EXPECT_EQ(result.value("race_pool_true"), 0);
}

TEST(Program, ARefreshBeforeTheCaptionPageLoadedIsNotLost) {
  ProgramRun result = probe("early");
  // Confirms that the refresh really came while the page was loading; otherwise the next check
  // would prove nothing.
  EXPECT_EQ(result.value("loaded_before"), 0);
  EXPECT_EQ(result.value("sections"), json::array({"", "Mic · hi"}));
}

TEST(Program, ChannelsAndCallsOfAReloadedPageDeliverNothingToTheNewPage) {
  ProgramRun result = probe("reload");
  // The 0 is the new page's own message. The old page's channel also sent "stale", and channel
  // numbers start again at 1 after a reload, so a mix-up would add an entry.
  EXPECT_EQ(result.value("after_reload"), json::array({0}));
  // These are the distinct answers to the new page's 20 calls, so a single reply meant for the old
  // page would appear as a second element.
  EXPECT_EQ(result.value("replies_after_reload"), json::array({"new page"}));
}

TEST(Program, F5AndCtrlRReloadTheIdlePageWhileTheSessionRunsOnAndZoomKeysDoNothing) {
  ProgramRun result = probe("keys");
  // Seven keys, three of them on the keypad, and two wheel turns, sorted by the probe, so the
  // order of arrival is not checked.
  EXPECT_EQ(result.value("zoom_keys_seen"),
            json::array({"+", "+", "-", "-", "0", "0", "=", "wheel", "wheel"}));
  EXPECT_EQ(result.value("zoom_unchanged"), 1);
  EXPECT_EQ(result.value("running"), json::array({"Listening", "Stop"}));
  EXPECT_EQ(result.value("f5_reloaded"), 1);
  EXPECT_EQ(result.value("after_reload"), json::array({"Ready", "Start"}));
  // The page shows "Ready" while the native session still exists, so the two states are read
  // separately.
  EXPECT_EQ(result.value("session_after_reload"), 1);
  EXPECT_EQ(result.value("old_channel_delivered"), json::array());
  EXPECT_EQ(result.value("ctrl_r_reloaded"), 1);
}

TEST(Program, TheDownloadDialogHeadingStaysOnOneLineInEveryFontOfTheProgram) {
  ProgramRun result = probe("dialog-heading");
  json heading = result.value("heading");
  ASSERT_TRUE(heading.is_object()) << heading;
  for (const char* fonts : {"page fonts", "DejaVu Sans", "Noto Sans CJK SC"}) {
    EXPECT_EQ(heading[fonts]["lines"], 1) << fonts << ": " << heading[fonts];
    // The width is measured with wrapping turned off and compared with the heading's room.
    EXPECT_EQ(heading[fonts]["fits"], true) << fonts << ": " << heading[fonts];
  }
}

TEST(Program, PressingACaptionBoxDragsTheCaptionWindowAndADoubleClickChangesNothing) {
  // The pointer belongs to the display, so this test has a display of its own.
  std::string state = testing::TempDir() + "/pointer_display_" + std::to_string(getpid());
  ASSERT_EQ(run({"/bin/sh", DISPLAY_SCRIPT, "start", state}, std::nullopt).code, 0);
  ProgramRun result = run({PROBE, "pointer-drag"}, read_line(state));
  // The display is stopped before the result is checked, because a failed ASSERT leaves the test
  // at once and would keep the server running.
  run({"/bin/sh", DISPLAY_SCRIPT, "stop", state}, std::nullopt);
  ASSERT_EQ(result.code, 0) << result.err;
  // The probe writes this key only when an xdotool command fails, so the placeholder for a missing
  // key is the good outcome.
  EXPECT_EQ(result.value("xdotool_failed"), "(not reported)");
  json before = json::parse("[" + result.values["before"] + "]");
  json after = json::parse("[" + result.values["after_drag"] + "]");
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(after.size(), 2u);
  // The pointer moves 100 left and 120 up from the press, in two steps, and the window must follow
  // exactly: from 290,540 it would end at 190,420.
  EXPECT_EQ(after[0].get<int>() - before[0].get<int>(), -100);
  EXPECT_EQ(after[1].get<int>() - before[1].get<int>(), -120);
  EXPECT_EQ(result.value("after_double_click"), result.value("after_drag"));
  EXPECT_EQ(result.value("size_after_double_click"), "700x220");
}

TEST(Program, SetupHookErrorEndsWith101) {
  ProgramRun result = run({PROBE, "setup-error"});
  EXPECT_EQ(result.code, 101);
  EXPECT_NE(
      result.err.find("Failed to setup app: error encountered during setup hook: probe failure"),
      std::string::npos)
      << result.err;
}

TEST(Program, WithoutADisplayTheDesktopRuntimeFailsWith101) {
  ProgramRun result = run({PROGRAM}, std::nullopt);
  EXPECT_EQ(result.code, 101);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(result.err.rfind("desktop runtime: ", 0), 0u) << result.err;
}

TEST(Program, CheckModelsNeedsNoDisplayAndFailsWithoutModels) {
  ProgramRun result = run({PROGRAM, "--check-models", "ignored"}, std::nullopt);
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err, "");
}

// The spin counts that libgomp reported as it was loaded, one for each program image the
// process ran, in order.
std::vector<std::string> loaded_spin_counts(const std::string& err) {
  static const std::regex line("GOMP_SPINCOUNT = '([0-9]+)'");
  std::vector<std::string> counts;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
    counts.push_back((*it)[1]);
  }
  return counts;
}

// libgomp's setting is global to the process and read once, as it is loaded, so the value it
// printed last is the one every compute thread of the recogniser waits by. Started without a
// setting, the program starts again with its own and keeps its arguments (the self-test still
// runs, the windowed program still looks for its display); a setting from the environment stays.
TEST(Program, ComputeThreadsWaitByTheProgramsSpinCountUnlessTheEnvironmentSetsOne) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::vector<std::string> spin_counts;
    int code;
  };
  const std::string ours = COMPUTE_SPIN_COUNT;
  // Without a setting two images report, first libgomp's own count and then the program's. With
  // one, a single image reports. The exit codes are those of the same commands without a display
  // in the tests above.
  const Case cases[] = {
      {{PROGRAM, "--check-models"}, {}, {"300000", ours}, 1},
      {{PROGRAM}, {}, {"300000", ours}, 101},
      {{PROGRAM, "--check-models"}, {"GOMP_SPINCOUNT=777"}, {"777"}, 1},
      {{PROGRAM, "--check-models"}, {"OMP_WAIT_POLICY=passive"}, {"0"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() == 1      ? "windowed"
                 : c.environment.empty() ? "self-test"
                                         : c.environment[0]);
    // Settings inherited from the shell would turn the first two cases into the later ones, so
    // they are cleared. OMP_DISPLAY_ENV=VERBOSE makes libgomp print the spin count as it loads.
    ProgramEnvironment environment{{"DISPLAY=", "GOMP_", "OMP_"}, {"OMP_DISPLAY_ENV=VERBOSE"}};
    environment.added.insert(environment.added.end(), c.environment.begin(), c.environment.end());
    const std::string base = testing::TempDir() + "/program_test_wait_" + std::to_string(getpid());
    ProgramRun result = run_program(c.args, environment, base, std::chrono::seconds(100));
    unlink((base + ".out").c_str());
    unlink((base + ".err").c_str());
    EXPECT_EQ(result.code, c.code) << result.err;
    // Comparing the whole list also catches a restart that is missing, needless or repeated.
    EXPECT_EQ(loaded_spin_counts(result.err), c.spin_counts) << result.err;
  }
}

}  // namespace
