// The program's entry: one look at the first argument decides between the offline model
// self-test and the windowed program, which runs the shell with the set-up hook, the command
// dispatcher and the window-event hook until the window "main" is destroyed.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/shell.h"

// The start-up thread that builds the application context gets exactly this stack.
constexpr size_t STARTUP_STACK_SIZE = 0x800000;

// True when the first argument (after the program itself) is exactly "--check-models".
bool is_check_models_request(int argc, const char* const* argv);

// Ends the program when "main" is destroyed; every other event is ignored.
void handle_window_event(std::string_view label, WindowEvent event);

// The three hooks the shell runs the program with.
ShellHooks program_hooks();

// Builds the context on the start-up thread and runs the shell; the process ends inside.
[[noreturn]] void run_windowed(ShellHooks hooks);

// The process's exit code, for the self-test; the windowed program ends the process itself.
int app_main(int argc, const char* const* argv);
