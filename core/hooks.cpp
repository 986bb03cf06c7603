/*
 * Holds the process-wide hook table and the download's cancel flag.
 */
#include "core/hooks.h"

std::atomic<bool> CANCEL_REQUESTED{false};

CoreHooks& core_hooks() {
  static CoreHooks hooks;
  return hooks;
}
