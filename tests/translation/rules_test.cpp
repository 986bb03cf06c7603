// The translator's rules that need no model: sentence pieces, the step limit, the greedy
// choice, folder sameness, the tokenizer patch, the runtime's version check and log level.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "translation/onnx_runtime.h"
#include "translation/translator.h"

namespace {

using Pieces = std::vector<std::string_view>;

// Each terminator ends a piece at once, with no look at what follows: "3.14 m" is cut into "3."
// and "14 m", and "..." gives three pieces. Pieces are trimmed at both ends, U+3000 and U+00A0
// included, and empty ones dropped. A line break, a semicolon, U+2026 and U+FF0E cut nothing.
TEST(SplitSentences, CutsAfterEveryTerminatorAndTrimsUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    Pieces pieces;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \n\t\u3000\u00a0", {}},
      {"no terminator here", {"no terminator here"}},
      {"One. Two! Three? rest", {"One.", "Two!", "Three?", "rest"}},
      {"Wait...", {"Wait.", ".", "."}},
      {"Really?!", {"Really?", "!"}},
      {"It is 3.14 m", {"It is 3.", "14 m"}},
      {"你好。再见！", {"你好。", "再见！"}},
      {"真的？\u3000好", {"真的？", "好"}},
      {"\u3000 padded .\u00a0", {"padded ."}},
      {"line\nbreak; semi\u2026 wide\uff0e stop", {"line\nbreak; semi\u2026 wide\uff0e stop"}},
      {". .", {".", "."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_sentences(c.text), c.pieces);
  }
}

// The rule is min(3 * n, 88) + 8: 29 tokens give 87 + 8 = 95, while 30 give 90, capped to 88, + 8
// = 96. Zero tokens still leave 8 steps.
TEST(MaxSteps, ThreePerTokenUpToEightyEightPlusEight) {
  const std::vector<std::pair<size_t, size_t>> cases = {{0, 8},   {1, 11},  {29, 95},
                                                        {30, 96}, {31, 96}, {1000, 96}};
  for (const auto& [n, steps] : cases) EXPECT_EQ(max_steps(n), steps) << n;
}

// std::abs clears the sign bit and the minus sets it, so the result does not hang on the sign
// quiet_NaN happens to have.
float nan_with_sign(bool negative) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  return negative ? -std::abs(nan) : std::abs(nan);
}

// The last index is left out of the choice: in {3, 1, 3, 2, 3} index 4 is passed over, 0 and 2
// tie, and 2 wins. The order also ranks what `<` cannot: negative NaN lies below minus infinity,
// -0 below +0, and positive NaN above infinity.
TEST(ChooseNextId, TotalOrderTiesToTheHighestIndexNeverTheLast) {
  const float inf = std::numeric_limits<float>::infinity();
  const float pos_nan = nan_with_sign(false);
  const float neg_nan = nan_with_sign(true);
  // The negative NaN cases below test nothing unless the sign bit is really set.
  ASSERT_TRUE(std::signbit(neg_nan));
  struct Case {
    const char* name;
    std::vector<float> scores;
    uint32_t chosen;
  };
  const std::vector<Case> cases = {
      {"greatest", {0.1f, 0.9f, 0.3f, 0.2f}, 1},
      {"all equal: V - 2", {0.5f, 0.5f, 0.5f, 0.5f}, 2},
      {"last never chosen", {0.1f, 0.2f, 9.0f}, 1},
      {"V = 2: only 0", {-1.0f, 5.0f}, 0},
      {"positive NaN above infinity", {inf, pos_nan, inf, 0}, 1},
      {"negative NaN below minus infinity", {-inf, neg_nan, neg_nan, 0}, 0},
      {"all negative NaN: highest index", {neg_nan, neg_nan, neg_nan, 0}, 2},
      {"plus zero above minus zero", {0.0f, -0.0f, 0}, 0},
      {"minus zero below plus zero", {-0.0f, 0.0f, 0}, 1},
      {"ties among the greatest", {3.0f, 1.0f, 3.0f, 2.0f, 3.0f}, 2},
      {"negative NaN never over a number", {neg_nan, -inf, neg_nan, 0}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_next_id(c.scores), c.chosen) << c.name;
}

// Both slashes separate, and doubled or trailing ones add no component. Letter case, a leading
// slash and a "." component do count.
TEST(SameFolder, ComparesComponentsWithoutTheFileSystem) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"/opt/pendrel/models", "/opt/pendrel/models", true},
      {"/opt/pendrel/models", "/opt/pendrel/models/", true},
      {"/opt//pendrel///models", "/opt/pendrel/models", true},
      {"C:\\pendrel\\models", "C:/pendrel/models", true},
      {"C:\\pendrel\\models\\", "C:/pendrel//models", true},
      {"no/such/place", "no/such/place/", true},
      {"/opt/pendrel/models", "/opt/pendrel/Models", false},
      {"/opt/pendrel/models", "opt/pendrel/models", false},
      {"/opt/pendrel/models", "/opt/pendrel/models/opus-mt-zh-en", false},
      {"/opt/pendrel/./models", "/opt/pendrel/models", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_folder(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(PatchTokenizerDescription, OneNfkcNormalizerAndUnkIdOne) {
  using nlohmann::json;
  const std::vector<json> descriptions = {
      json::parse(R"({"normalizer": {"type": "Sequence", "normalizers": [{"type": "NFD"},
          {"type": "Replace", "pattern": {"String": "a"}, "content": "b"}]},
          "model": {"type": "Unigram", "unk_id": 2, "vocab": [["a", -1.0]]}, "decoder": null})"),
      json::parse(R"({"model": {"type": "Unigram", "unk_id": null, "vocab": []}})"),
      json::parse(R"({"model": {"vocab": []}, "normalizer": null})"),
  };
  for (const json& description : descriptions) {
    // The input is printed with indents, so an output without line breaks shows that the text was
    // printed afresh.
    Result<std::string> patched = patch_tokenizer_description(description.dump(2));
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(patched->find('\n'), std::string::npos) << "compact";
    // The expected value differs from the input in two keys alone, so a lost or altered key
    // elsewhere shows up; both keys are added where missing.
    json expected = description;
    expected["normalizer"] = {{"type", "NFKC"}};
    expected["model"]["unk_id"] = 1;
    EXPECT_EQ(json::parse(*patched), expected);
  }
  // Refused are a root that is no object, a model that is a list or absent, and text that is no
  // JSON.
  for (const char* unusable : {"[]", "{\"model\": []}", "{\"normalizer\": null}", "not json"}) {
    Result<std::string> patched = patch_tokenizer_description(unusable);
    EXPECT_FALSE(patched) << unusable;
  }
  // Printing a value this deep would overflow the stack; it is refused while it is read.
  const std::string deep =
      "{\"model\": {}, \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  Result<std::string> patched = patch_tokenizer_description(deep);
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error(), "tokenizer.json nests deeper than 64 levels");
}

// The first part plays no role: "0.22" passes, and "2.0.0" fails on its second part, 0. That part
// may carry a plus sign but no letters, so "22rc" is refused.
TEST(OnnxVersion, SecondPartMustBeAtLeast22) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1.21.1", false}, {"1.22.0", true}, {"1.23.2", true},  {"1.29.0", true},
      {"2.0.0", false},  {"0.22", true},   {"1.+22.0", true}, {"1.22rc", false},
      {"1", false},      {"", false},      {"1..0", false},   {"1.-22", false},
  };
  for (const auto& [version, supported] : cases) {
    EXPECT_EQ(onnx_version_supported(version), supported) << version;
  }
}

// Level 3 serves for an unset, empty or unknown name; the match is case-sensitive.
TEST(OnnxLogLevel, ErrorsUnlessNamedExactly) {
  const std::vector<std::pair<const char*, int>> cases = {
      {nullptr, 3},   {"", 3},      {"verbose", 0}, {"info", 1},
      {"warning", 2}, {"fatal", 4}, {"error", 3},   {"Verbose", 3},
  };
  for (const auto& [value, level] : cases) {
    EXPECT_EQ(onnx_log_level(value), level) << (value ? value : "(unset)");
  }
}

}  // namespace
