/*
 * Checks by sample renderer names that CPU rasterisers are told from GPU drivers.
 */
#include <gtest/gtest.h>

#include "platform/linux/shell_gtk.h"

namespace {

TEST(SoftwareRenderer, TellsMesaSoftwareRasterisersFromGpuDrivers) {
  // The AMD row also contains "LLVM", so that word alone cannot decide; an empty name counts as
  // software.
  const std::pair<const char*, bool> cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"SWR (LLVM 11.0.1, 256 bits)", true},
      {"", true},  // no renderer to ask
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
  };
  for (auto [renderer, software] : cases) {
    EXPECT_EQ(is_software_renderer(renderer), software) << renderer;
  }
}

}  // namespace
