/*
 * Runs a table of command lines through is_check_models_request: the argument right after the
 * program name must equal the flag exactly, so other case, padding, a suffix or a later position
 * gives false, while further arguments change nothing.
 */
#include "core/app_main.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(AppMain, OnlyAnExactFirstArgumentRunsTheSelfTest) {
  struct Case {
    std::vector<const char*> args;
    bool self_test;
  } cases[] = {
      {{"pendrel"}, false},
      {{"pendrel", "--check-models"}, true},
      {{"pendrel", "--check-models", "more", "--verbose"}, true},
      {{"pendrel", "--other", "--check-models"}, false},
      {{"pendrel", "--Check-Models"}, false},
      {{"pendrel", "--check-models=yes"}, false},
      {{"pendrel", " --check-models"}, false},
      {{"pendrel", ""}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto* arg : c.args) shown += std::string(arg) + " ";
    EXPECT_EQ(is_check_models_request(static_cast<int>(c.args.size()), c.args.data()), c.self_test)
        << shown;
  }
}

}  // namespace
