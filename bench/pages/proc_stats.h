// What the page benchmarks read of a process from /proc: its parent and its main thread's time.
#pragma once

#include <string>

// The whole text of a (small) file; empty when it cannot be read.
std::string read_text(const std::string& file);

// The parent's process id, or -1 when the process is gone.
int parent_of(int pid);

// CPU time of the process's main thread in nanoseconds.
double main_thread_ns(int pid);
