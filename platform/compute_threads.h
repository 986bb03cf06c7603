// How the recogniser's compute threads wait for each other. whisper.cpp runs its threads as an
// OpenMP team that meets at a barrier after every step of its graph. When other programs hold
// every core, two things slow the team down: libgomp's default has a waiting thread spin for
// milliseconds, burning the time slices that a descheduled team-mate needs, and a thread woken at
// a barrier waits out the slice of the program on its core before it runs. A short spin, then a
// sleep, and short time slices keep recognition going beside such programs, at little cost on an
// idle machine.
//
// libgomp reads its wait setting from the environment once, as it is loaded, before main; the
// only way to give it ours is to start the program again with the setting in its environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

// How many times a waiting compute thread looks at its barrier before it sleeps.
inline constexpr const char* COMPUTE_SPIN_COUNT = "3000";

// The time slice of the recognition thread and the compute threads it starts, shorter than the
// kernel's default of about 3 ms.
inline constexpr std::chrono::nanoseconds COMPUTE_TIME_SLICE = std::chrono::milliseconds(1);

// First thing in main: when the environment sets no wait of its own (GOMP_SPINCOUNT or
// OMP_WAIT_POLICY), puts COMPUTE_SPIN_COUNT into it and replaces the process with a new run of the
// same executable and arguments. Returns when the environment already had a setting, or when the
// restart failed; the program then runs with that setting or libgomp's default.
void restart_with_compute_thread_wait(char** argv);

// The wait setting in force, as the environment gave it to libgomp, e.g. "GOMP_SPINCOUNT=3000".
std::string compute_thread_wait();

// On the thread that will run recognition, before the recogniser starts its compute threads,
// which inherit it: asks for COMPUTE_TIME_SLICE, keeping the thread's policy and nice value.
// Kernels without time slices of a thread's choosing accept the request and change nothing.
void use_compute_time_slice();

// A thread's time slice as the kernel keeps it (`thread` 0 for the calling one); none where the
// kernel keeps no slice for it.
std::optional<std::chrono::nanoseconds> thread_time_slice(pid_t thread);
