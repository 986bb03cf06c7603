// Translators built on several threads at once, as an old and a new recognition worker may:
// the runtime is loaded and its environment created once, and every translator works.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/translation/fixture_folder.h"
#include "translation/translator.h"

namespace {

TEST(TranslatorStress, ConcurrentFirstSetUpCreatesOneWorkingRuntime) {
  constexpr int THREADS = 6;
  TempFolder folder;
  install_fixture(folder.path(), check_sentence_fixture("伦敦"));
  std::latch start(THREADS);
  std::vector<std::string> results(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Result<Translator> translator = translator_new(folder.path(), folder.path());
      if (!translator) {
        results[i] = translator.error();
        return;
      }
      Result<std::string> text =
          translate(*translator, "The train to London leaves tomorrow morning.");
      results[i] = text ? *text : text.error();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, "这列车开往伦敦出发明天早上。");
}

}  // namespace
