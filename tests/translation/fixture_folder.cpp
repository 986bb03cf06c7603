/*
 * Builds temporary folders for tests and removes them on destruction; install_fixture writes a
 * model first, then has add_runtime link the runtime library beside it.
 */
#include "tests/translation/fixture_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "translation/onnx_runtime.h"

TempFolder::TempFolder() {
  std::string pattern = testing::TempDir() + "pendrel-translation-XXXXXX";
  // mkdtemp replaces the six X characters in place, so the pattern then holds the folder's real
  // name.
  if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void add_runtime(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(PENDREL_ONNXRUNTIME_LIBRARY, folder / ONNX_RUNTIME_LIBRARY);
}

void install_fixture(const std::filesystem::path& folder, const FixtureModel& model) {
  Status written = write_fixture_model(folder, model);
  ASSERT_TRUE(written) << written.error();
  add_runtime(folder);
}
