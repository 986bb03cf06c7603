/*
 * Prints the message and flushes both streams by hand, since std::_Exit may skip that.
 */
#include "core/fatal.h"

#include <cstdio>
#include <cstdlib>

void exit_fatally(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(FATAL_EXIT_CODE);
}
