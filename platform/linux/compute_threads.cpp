#include "platform/compute_threads.h"

#include <unistd.h>

#include <cstdlib>

namespace {

constexpr const char* SETTINGS[] = {"GOMP_SPINCOUNT", "OMP_WAIT_POLICY"};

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
    if (const char* value = std::getenv(name)) {
      in_force += (in_force.empty() ? "" : " ") + std::string(name) + "=" + value;
    }
  }
  return in_force.empty() ? "libgomp's default" : in_force;
}
