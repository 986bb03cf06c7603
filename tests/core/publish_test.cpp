/*
 * Checks the JSON text made for caption messages and the rules by which apply_caption lets a
 * result into the running session. The encoding tests compare whole strings, so key order and
 * spacing count as part of the format. The apply tests start from session 7 with lane 1 at token
 * 2; a result must still match the session, the lane's token and the language generation. An
 * accepted row shows up in the channel's bodies, the session view and the overlay refreshes.
 */
#include <gtest/gtest.h>

#include "core/publish.h"
#include "recognition/ingest.h"
#include "tests/support/core_doubles.h"

namespace {

const Languages EN_ZH{Language::English, Language::Chinese};

// A partial row, since final is false; tests that need a final one change their own copy.
CaptionRow london_row(std::optional<std::string> translation = std::nullopt) {
  return CaptionRow{2000001, 19200, "The train to London leaves tomorrow morning.",
                    std::move(translation), false};
}

TEST(CaptionMessageEncoding, MatchesTheReferenceBytes) {
  struct Case {
    CaptionMessage message;
    const char* bytes;
  };
  // A message carries either a status or a row, and the unused key is left out, while a missing
  // translation is written as null. The last case uses the largest 64-bit number, which would
  // change if it passed through a signed type or a double.
  const Case cases[] = {
      {{7, 2, "mic", std::nullopt, london_row()},
       R"({"session":7,"token":2,"source":"mic","row":{"id":2000001,"rev":19200,"text":"The train to London leaves tomorrow morning.","translation":null,"final":false}})"},
      {{7, 2, "mic", std::nullopt, london_row("明天早上开往伦敦的火车。")},
       R"({"session":7,"token":2,"source":"mic","row":{"id":2000001,"rev":19200,"text":"The train to London leaves tomorrow morning.","translation":"明天早上开往伦敦的火车。","final":false}})"},
      {{7, 1, "system", std::string(CAPTURE_UNAVAILABLE_STATUS), std::nullopt},
       R"({"session":7,"token":1,"source":"system","status":"Capture unavailable. Check permissions and select the source again."})"},
      {{7, 0, "mic", std::string(INFERENCE_FAILED_STATUS), std::nullopt},
       R"({"session":7,"token":0,"source":"mic","status":"Local inference failed. Check the installed models or reinstall."})"},
      {{18446744073709551615u, 0, "system", std::nullopt,
        CaptionRow{0, 0, "", std::nullopt, true}},
       R"({"session":18446744073709551615,"token":0,"source":"system","row":{"id":0,"rev":0,"text":"","translation":null,"final":true}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_caption_message(c.message), c.bytes);
}

TEST(CaptionMessageEncoding, EscapesOnlyWhatJsonRequires) {
  struct Case {
    // A std::string because one case is a single NUL byte, which would end a C string at length 0;
    // its escaped form is plain text.
    std::string text;
    const char* escaped;
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"two\nlines\r\t\b\f", R"("two\nlines\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"伦敦 / é \x7f", "\"伦敦 / é \x7f\""},
  };
  for (const auto& c : cases) {
    std::string encoded = encode_caption_row(CaptionRow{1, 2, c.text, std::nullopt, false});
    EXPECT_EQ(encoded, std::string(R"({"id":1,"rev":2,"text":)") + c.escaped +
                           R"(,"translation":null,"final":false})");
  }
}

class ApplyCaptionTest : public ::testing::Test {
 protected:
  // Also called by hand to begin each stale case afresh. The new start puts the lane tokens back
  // to 0, so that token 2 is again greater and is accepted.
  void SetUp() override {
    ASSERT_TRUE(start_session(true, 7, EN_ZH, shell.channels[0]));
    ASSERT_TRUE(select_source(7, 1, 2, std::nullopt));
    doubles.overlay_refreshes.clear();
  }
  std::vector<std::string> sent() { return shell.channels[0]->bodies(); }
  CoreDoubles doubles;
  TestShell shell;
};

TEST_F(ApplyCaptionTest, PublishesStoresAndRefreshes) {
  EXPECT_TRUE(apply_caption({7, 1, 2, 0}, london_row()));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0], encode_caption_message({7, 2, "mic", std::nullopt, london_row()}));
  // The lane holds an optional row; an empty one compares unequal, so this also fails when nothing
  // was stored.
  EXPECT_EQ(view_session().rows[1], london_row());
  ASSERT_EQ(doubles.overlay_refreshes.size(), 1u);
  EXPECT_EQ(doubles.overlay_refreshes[0][1], london_row());
  EXPECT_FALSE(doubles.overlay_refreshes[0][0].has_value());
}

TEST_F(ApplyCaptionTest, DropsStaleResults) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // Restarting with number 7 keeps the session number equal, so the token has to give the old
  // result away: it carries 2 while the new record's lanes are at 0. The language change leaves
  // the token at 2 and moves the generation from 0 to 1.
  const Case cases[] = {
      {"languages changed the pair", [] { set_languages(7, {Language::Chinese, std::nullopt}); }},
      {"source gave the lane a new token", [] { (void)select_source(7, 1, 3, std::nullopt); }},
      {"stop", [] { stop_session(); }},
      {"a new start with another number",
       [this] { (void)start_session(true, 8, EN_ZH, shell.channels[1]); }},
      {"a new start with the same number",
       [this] { (void)start_session(true, 7, EN_ZH, shell.channels[1]); }},
  };
  for (const auto& c : cases) {
    SetUp();
    // Bodies pile up over the cases, so the total over both channels is compared with its earlier
    // value, not with zero.
    size_t sent_before = sent().size() + shell.channels[1]->bodies().size();
    c.change();
    // The change may itself refresh the window; only refreshes made by apply_caption should count
    // below.
    doubles.overlay_refreshes.clear();
    EXPECT_FALSE(apply_caption({7, 1, 2, 0}, london_row())) << c.what;
    EXPECT_EQ(sent().size() + shell.channels[1]->bodies().size(), sent_before) << c.what;
    EXPECT_TRUE(doubles.overlay_refreshes.empty()) << c.what;
  }
}

TEST_F(ApplyCaptionTest, APartialAsksForTranslationOnlyWhenNoJobWaits) {
  CaptionRow partial = london_row();
  CaptionRow final_row = london_row();
  final_row.final = true;
  EXPECT_TRUE(apply_caption({7, 1, 2, 0}, partial));
  // The waiting job goes on lane 0 while the results are for lane 1, so a job on either lane holds
  // back a partial. The flag is then false although session, token and generation all match.
  ASSERT_TRUE(select_source(7, 0, 1, std::nullopt));
  std::vector<float> speech(320 * 8, 0.1f), silence(8000, 0.0f);
  on_audio_chunk(1, 0, speech);
  on_audio_chunk(1, 0, silence);
  ASSERT_EQ(view_session().jobs, 1u);
  EXPECT_FALSE(apply_caption({7, 1, 2, 0}, partial));
  EXPECT_TRUE(apply_caption({7, 1, 2, 0}, final_row));
}

TEST_F(ApplyCaptionTest, AStatusClearsTheLaneRow) {
  ASSERT_TRUE(apply_caption({7, 1, 2, 0}, london_row()));
  on_audio_chunk(2, 1, std::nullopt);
  on_audio_chunk(1, 1, std::nullopt);  // stale token: nothing
  EXPECT_FALSE(view_session().rows[1].has_value());
  // One row and one status: the chunk with token 1 added nothing.
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1],
            R"({"session":7,"token":2,"source":"mic","status":"Capture unavailable. Check permissions and select the source again."})");
  EXPECT_FALSE(doubles.overlay_refreshes.back()[1].has_value());
}

}  // namespace
