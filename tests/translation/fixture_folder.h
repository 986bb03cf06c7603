// Fixture installations for the translator's tests: temporary folders holding a generated
// model and a link to the real ONNX Runtime library.
#pragma once

#include <filesystem>

#include "tools/onnx_fixture/onnx_fixture.h"

// A fresh folder under the test's temporary folder, removed when the object goes.
class TempFolder {
 public:
  TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Links libonnxruntime.so into the folder.
void add_runtime(const std::filesystem::path& folder);

// The model and the runtime library in one folder, as a shipped models folder has them.
void install_fixture(const std::filesystem::path& folder, const FixtureModel& model);
