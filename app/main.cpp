#include <cstdlib>

#include "app/wiring.h"
#include "core/app_main.h"
#include "platform/compute_threads.h"

int main(int argc, char** argv) {
  restart_with_compute_thread_wait(argv);
  // An abort inside the tensor library would otherwise try to attach a debugger to the program.
  setenv("GGML_NO_BACKTRACE", "1", 0);
  wire_core_hooks();
  return app_main(argc, argv);
}
