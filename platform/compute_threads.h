// How the recogniser's compute threads wait for each other. whisper.cpp runs its threads as an
// OpenMP team that meets at a barrier after every step of its graph, and libgomp's default has a
// waiting thread spin there for milliseconds. When other programs hold every core, the spinning
// threads burn the time slices that a descheduled team-mate needs, a job takes ten times as long
// and the queue drops utterances. A short spin and then a sleep keeps recognition going beside
// them and costs little on an idle machine.
//
// libgomp reads its wait setting from the environment once, as it is loaded, before main; the
// only way to give it ours is to start the program again with the setting in its environment.
#pragma once

#include <string>

// How many times a waiting compute thread looks at its barrier before it sleeps.
inline constexpr const char* COMPUTE_SPIN_COUNT = "10000";

// First thing in main: when the environment sets no wait of its own (GOMP_SPINCOUNT or
// OMP_WAIT_POLICY), puts COMPUTE_SPIN_COUNT into it and replaces the process with a new run of the
// same executable and arguments. Returns when the environment already had a setting, or when the
// restart failed; the program then runs with that setting or libgomp's default.
void restart_with_compute_thread_wait(char** argv);

// The wait setting in force, as the environment gave it to libgomp, e.g. "GOMP_SPINCOUNT=10000".
std::string compute_thread_wait();
