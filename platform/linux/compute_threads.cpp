#include "platform/compute_threads.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr const char* SETTINGS[] = {"GOMP_SPINCOUNT", "OMP_WAIT_POLICY"};

// The kernel's scheduling attributes of a thread, as sched_setattr(2) takes them; glibc has no
// wrapper for the call.
struct SchedulingAttributes {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;  // for ordinary threads, the time slice
  uint64_t deadline;
  uint64_t period;
  uint32_t util_min;
  uint32_t util_max;
};

constexpr uint64_t RESET_ON_FORK = 0x01;

bool read_attributes(pid_t thread, SchedulingAttributes& attributes) {
  attributes = {};
  return ::syscall(SYS_sched_getattr, thread, &attributes, sizeof attributes, 0) == 0;
}

}  // namespace

void restart_with_compute_thread_wait(char** argv) {
  for (const char* name : SETTINGS) {
    if (std::getenv(name) != nullptr) return;
  }
  if (setenv("GOMP_SPINCOUNT", COMPUTE_SPIN_COUNT, 1) != 0) return;
  // The same file even when it was started through a link or from another folder.
  ::execv("/proc/self/exe", argv);
  // Still the first image, whose libgomp keeps its default; say nothing that suggests otherwise.
  unsetenv("GOMP_SPINCOUNT");
}

std::string compute_thread_wait() {
  std::string in_force;
  for (const char* name : SETTINGS) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    if (!in_force.empty()) in_force += ' ';
    in_force.append(name).append("=").append(value);
  }
  return in_force.empty() ? "libgomp's default" : in_force;
}

void use_compute_time_slice() {
  SchedulingAttributes attributes;
  if (!read_attributes(0, attributes)) return;
  // Real-time and idle threads are scheduled by other rules; they stay as they are.
  if (attributes.policy != SCHED_OTHER && attributes.policy != SCHED_BATCH) return;
  attributes.size = sizeof attributes;
  attributes.flags &= RESET_ON_FORK;
  attributes.runtime = COMPUTE_TIME_SLICE.count();
  (void)::syscall(SYS_sched_setattr, 0, &attributes, 0);
}

std::optional<std::chrono::nanoseconds> thread_time_slice(pid_t thread) {
  SchedulingAttributes attributes;
  if (!read_attributes(thread, attributes) || attributes.runtime == 0) return std::nullopt;
  return std::chrono::nanoseconds(attributes.runtime);
}
