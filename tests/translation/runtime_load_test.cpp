// Setting up the process-wide runtime. It stays for the life of the process once loaded, so
// each case runs in a child process of its own and reports what it saw there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/translation/fixture_folder.h"
#include "translation/translator.h"

namespace {

// Runs the case in a fresh process; it returns what went wrong, empty when nothing did.
void in_fresh_process(const std::function<std::string()>& scenario) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = scenario();
        std::fprintf(stderr, "%s\n", failure.c_str());
        std::_Exit(failure.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

std::string expect_error(const std::filesystem::path& runtime, const std::filesystem::path& model,
                         const std::string& expected_part) {
  Result<Translator> translator = translator_new(runtime, model);
  if (translator) return "set up, but expected an error with: " + expected_part;
  if (translator.error().find(expected_part) == std::string::npos) {
    return "error `" + translator.error() + "` lacks `" + expected_part + "`";
  }
  return "";
}

std::string expect_translator(const std::filesystem::path& runtime,
                              const std::filesystem::path& model) {
  Result<Translator> translator = translator_new(runtime, model);
  if (!translator) return "expected a translator: " + translator.error();
  Result<std::string> text = translate(*translator, "The train to London leaves tomorrow morning.");
  if (!text || text->find("伦敦") == std::string::npos) return "translation failed";
  return "";
}

TEST(RuntimeLoad, MissingLibraryLeavesTheRuntimeUntouched) {
  in_fresh_process([] {
    TempFolder empty, folder_named_like_it, complete;
    std::filesystem::create_directory(folder_named_like_it.path() / ONNX_RUNTIME_LIBRARY);
    install_fixture(complete.path(), check_sentence_fixture("伦敦"));
    for (const std::string& failure :
         {expect_error(empty.path(), complete.path(), "ONNX Runtime is missing"),
          expect_error(folder_named_like_it.path(), complete.path(), "ONNX Runtime is missing"),
          expect_translator(complete.path(), complete.path()),
          // The presence check is made again once the runtime is up.
          expect_error(empty.path(), complete.path(), "ONNX Runtime is missing")}) {
      if (!failure.empty()) return failure;
    }
    return std::string();
  });
}

TEST(RuntimeLoad, LaterRuntimeFolderUsesTheLibraryLoadedFirst) {
  in_fresh_process([] {
    TempFolder first, second;
    install_fixture(first.path(), check_sentence_fixture("伦敦"));
    EXPECT_TRUE(write_fixture_model(second.path(), check_sentence_fixture("伦敦")));
    std::ofstream(second.path() / ONNX_RUNTIME_LIBRARY) << "not a library";
    std::string failure = expect_translator(first.path(), first.path());
    return failure.empty() ? expect_translator(second.path(), second.path()) : failure;
  });
}

struct LoadCase {
  const char* name;
  const char* library;  // copied in as libonnxruntime.so; null: a file that is no library
  const char* version;
  std::vector<std::string> error_parts;  // the library's path is expected too where named
  bool names_path;
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class RuntimeLoadFailure : public testing::TestWithParam<LoadCase> {};

TEST_P(RuntimeLoadFailure, IsReportedAsAnError) {
  const LoadCase& c = GetParam();
  in_fresh_process([&c] {
    TempFolder folder;
    EXPECT_TRUE(write_fixture_model(folder.path(), check_sentence_fixture("伦敦")));
    const std::filesystem::path library = folder.path() / ONNX_RUNTIME_LIBRARY;
    if (c.library) {
      std::filesystem::copy_file(c.library, library);
    } else {
      std::ofstream(library) << "not a library";
    }
    setenv("FAKE_ORT_VERSION", c.version, 1);
    std::vector<std::string> parts = c.error_parts;
    if (c.names_path) parts.push_back("`" + library.string() + "`");
    // A failed set-up is not remembered: the second call fails the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
      for (const std::string& part : parts) {
        if (std::string failure = expect_error(folder.path(), folder.path(), part);
            !failure.empty()) {
          return failure;
        }
      }
    }
    return std::string();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeLoadFailure,
    testing::Values(
        LoadCase{"NotALibrary",
                 nullptr,
                 "",
                 {"An error occurred while attempting to load the ONNX Runtime binary at `"},
                 true},
        LoadCase{"NoExport",
                 PENDREL_FAKE_ONNXRUNTIME_WITHOUT_EXPORT,
                 "1.22.0",
                 {"`OrtGetApiBase` must be present in ONNX Runtime dylib"},
                 false},
        LoadCase{"Version1_21_1", PENDREL_FAKE_ONNXRUNTIME, "1.21.1", {"1.22.x", "`1.21.1`"}, true},
        LoadCase{"Version2_0_0", PENDREL_FAKE_ONNXRUNTIME, "2.0.0", {"1.22.x", "`2.0.0`"}, true},
        // These pass the version check and fail only for want of an API table.
        LoadCase{"Version1_22_0",
                 PENDREL_FAKE_ONNXRUNTIME,
                 "1.22.0",
                 {"Failed to initialize ORT API"},
                 false},
        LoadCase{"Version1_23_2",
                 PENDREL_FAKE_ONNXRUNTIME,
                 "1.23.2",
                 {"Failed to initialize ORT API"},
                 false}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

}  // namespace
