// Driving the real program's windows from inside its own process: running the main loop until a
// condition holds, and evaluating script in a window's page. Used by the probes that run a
// scenario against the real shell.
#pragma once

#include <functional>
#include <string>

#include "platform/shell.h"

// One "key=value" line on standard output, for the test that runs the probe.
void report(const std::string& key, const std::string& value);

// Runs the main loop until the condition holds or the time is up; whether it holds.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 15000);

// Runs an async function body in the window's page; its result as JSON, or "error:" + text.
std::string run_js(ShellWindow& window, const std::string& body);

// Waits until the window's page has loaded with the bridge in place.
bool page_ready(ShellWindow& window, int timeout_ms = 15000);

// Clicks the main page's navigation button that reads the label once it is enabled, and only
// once (the waiting asks its condition again after it held); "pressed" as JSON, or why not.
std::string press(ShellWindow& main, const std::string& label);

// Runs the real program, with its hooks as the caller has wired them, and the scenario on the
// main loop once the program's set-up has succeeded.
[[noreturn]] void run_program_with_scenario(void (*scenario)());
