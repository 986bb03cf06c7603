#include "app/wiring.h"
#include "core/app_main.h"

int main(int argc, char** argv) {
  wire_core_hooks();
  return app_main(argc, argv);
}
