// The self-test of the real program with a damaged speech model beside it: whisper.cpp once
// aborted, divided by zero or read out of bounds on these files, ending the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/program_run.h"

namespace {

namespace fs = std::filesystem;

TEST(CheckModels, ADamagedSpeechModelEndsWithTheRecognisersError) {
  for (const char* damage : {"random-after-magic", "zero-heads", "tensor-type"}) {
    SCOPED_TRACE(damage);
    const fs::path folder =
        fs::path(testing::TempDir()) / ("pendrel-damaged-" + std::to_string(getpid()) + damage);
    fs::create_directories(folder / "models");
    fs::copy_file(PROGRAM, folder / "pendrel");
    fs::copy_file(fs::path(PENDREL_WHISPER_FIXTURES) / "damaged" / damage / "ggml-small.bin",
                  folder / "models" / "ggml-small.bin");
    ProgramRun result = run_program({(folder / "pendrel").string(), "--check-models"}, {},
                                    (folder / "run").string(), std::chrono::seconds(60));
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Failed to create a new whisper context.\n");
    fs::remove_all(folder);
  }
}

}  // namespace
