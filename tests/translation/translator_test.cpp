// The translator over the real ONNX Runtime and generated dictionary models.
#include "translation/translator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/translation/fixture_folder.h"

namespace {

// Runs translator_new and translate end to end on small models whose vocabulary and decoder scores
// are set by hand. A test builds a fixture, changes its scores, flags or files, puts it in a
// temporary folder, loads a translator from there and compares the text or the error. Changes to a
// fixture must come before it is installed, and changes to the files after that but before
// loading. With one folder for runtime and model the tokenizer description is used as it stands;
// with two it is patched in memory.
const std::string META = "\xe2\x96\x81";

// Word by word, English to Chinese and back; "▁x" translates to the end id straight away.
FixtureModel joins_fixture() {
  // Words such as "kk" and "q" have no entry, and tests rely on them being unknown.
  // GreedyChoiceThroughTheRuntime also needs "z" to be the last piece but one, so check that test
  // after changing the entries.
  return dictionary_fixture({{META + "a", "甲"},
                             {META + "b", "乙"},
                             {".", "。"},
                             {"!", "！"},
                             {"?", "？"},
                             {META + "x", "</s>"},
                             {META + "3", META + "3"},
                             {META + "14", META + "14"},
                             {META + "甲", META + "A"},
                             {META + "乙", META + "B"},
                             {"。", "."},
                             {"！", "!"},
                             {META + "z", "z"}});
}

size_t id_of(const FixtureModel& model, const std::string& piece) {
  for (size_t id = 0; id < model.pieces.size(); ++id) {
    if (model.pieces[id] == piece) return id;
  }
  // A missing piece fails the test without stopping it; the 0 returned is then used as an ordinary
  // id, so later failures in the same test may only follow from this one.
  ADD_FAILURE() << "no piece " << piece;
  return 0;
}

Translator load(const std::filesystem::path& folder) {
  Result<Translator> translator = translator_new(folder, folder);
  if (!translator) {
    ADD_FAILURE() << translator.error();
    // Without a translator there is nothing to return, so the whole test program ends here, after
    // the failure has been reported. Tests that expect a failed set-up call translator_new
    // themselves.
    std::abort();
  }
  // Dereferencing the named result gives an lvalue; the move takes the translator out of it
  // instead of asking for a copy.
  return std::move(*translator);
}

std::string translated(Translator& translator, const std::string& text) {
  Result<std::string> result = translate(translator, text);
  EXPECT_TRUE(result) << result.error();
  // The expectation above does not stop the test, so a failed call yields a text that matches no
  // expected translation, and the caller's comparison fails too.
  return result ? *result : "(failed)";
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(Translator, TranslatesTheCheckSentence) {
  TempFolder folder;
  // The dictionary works word by word, so the result keeps the English order: 出发 for "leaves"
  // comes before 明天早上.
  install_fixture(folder.path(), check_sentence_fixture("伦敦"));
  Translator translator = load(folder.path());
  EXPECT_EQ(translated(translator, "The train to London leaves tomorrow morning."),
            "这列车开往伦敦出发明天早上。");
}

TEST(Translator, JoinsSentenceResultsWithOneSpace) {
  TempFolder folder;
  install_fixture(folder.path(), joins_fixture());
  Translator translator = load(folder.path());
  struct Case {
    std::string text;
    std::string translation;
  };
  // Sentences are cut on the raw text, before NFKC. "a..." is cut after each stop into "a.", "."
  // and ".", giving three results and two spaces, while the ellipsis and the full-width stop
  // become stops only after the cut and so add no space. A line break does not cut either.
  const std::vector<Case> cases = {
      {"a. b.", "甲。 乙。"},
      {"a b", "甲乙"},
      {"  a.  ", "甲。"},
      {"a...", "甲。 。 。"},
      {"a?!", "甲？ ！"},
      {"3.14", "3。 14"},
      {"甲。乙！", "A. B！"},      // NFKC makes ！ the ! of the vocabulary
      {"a. x. b.", "甲。  乙。"},  // an empty second result
      {"x. a.", " 甲。"},          // an empty first result
      {"a\nb", "甲乙"},
      {"a\u2026", "甲。。。"},  // one piece, NFKC makes three stops of
                                // the ellipsis
      {"a\uff0e b", "甲。乙"},
      {"a kk b.", "甲乙。"},  // the unknown word comes out as nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(translated(translator, c.text), c.translation);
  }
}

// A model whose logits are one wide: any run of the decoder fails.
FixtureModel one_wide(FixtureModel model) {
  for (auto& row : model.rows) row.assign(1, 0.0f);
  // The last index is never a candidate, so a width of one leaves nothing to choose from. The end
  // row has to shrink with the others to keep one width.
  model.end_row.assign(1, 0.0f);
  return model;
}

TEST(Translator, EmptyAndBlankTextsRunNoSession) {
  TempFolder folder;
  install_fixture(folder.path(), one_wide(joins_fixture()));
  Translator translator = load(folder.path());
  EXPECT_EQ(translated(translator, ""), "");
  // The ideographic space U+3000 counts as blank too. Had either text reached the decoder, the
  // call would have failed.
  EXPECT_EQ(translated(translator, " \n\u3000\t"), "");
  // The counterpart of the two checks above: a text with a word in it does reach the decoder and
  // fails, so their empty results mean that it was not run.
  Result<std::string> failed = translate(translator, "a.");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "empty logits");
}

TEST(Translator, TwoWideLogitsGiveEmptySentences) {
  FixtureModel model = joins_fixture();
  // Index 0 wins although index 1 scores higher, and 0 is the end id. Both sentences of "a. b!"
  // therefore end at once, and two empty results joined by one space give " ".
  for (auto& row : model.rows) row = {0.0f, 1.0f};  // index 1 is the last: never chosen
  model.end_row = {0.0f, 1.0f};
  TempFolder folder;
  install_fixture(folder.path(), model);
  Translator translator = load(folder.path());
  EXPECT_EQ(translated(translator, "a. b!"), " ");
}

TEST(Translator, StopsAfterMaxStepsWhenTheEndNeverComes) {
  FixtureModel model = joins_fixture();
  const size_t z = id_of(model, "z");
  model.rows[0].assign(model.end_row.size(), 0.0f);
  model.rows[0][z] = 1.0f;  // the source's end token
  // Generation goes on past the source's own end, so the scores used there must choose z as well;
  // otherwise the end id would stop the run before the limit.
  model.end_row = model.rows[0];
  TempFolder folder;
  install_fixture(folder.path(), model);
  Translator translator = load(folder.path());
  // "a" is two ids with the end token, so 14 ids are generated: 甲 and then z.
  EXPECT_EQ(translated(translator, "a"), "甲" + std::string(max_steps(2) - 1, 'z'));
  // The words give z and so do the steps after them, so the output is one run of z. Its length is
  // the limit for 31 ids, the end token included.
  EXPECT_EQ(translated(translator, "z z z z z z z z z z z z z z z z z z z z z z z z z z z z z z"),
            std::string(max_steps(31), 'z'));
}

TEST(Translator, GreedyChoiceThroughTheRuntime) {
  FixtureModel model = joins_fixture();
  const size_t width = model.end_row.size();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // "▁a": every score equal, so the last candidate wins; that is the piece before "<pad>".
  model.rows[id_of(model, META + "a")].assign(width, 0.25f);
  // "▁b": a positive NaN beats infinity, and the NaN at the last index is never chosen.
  auto& b = model.rows[id_of(model, META + "b")];
  b.assign(width, -inf);
  // Index 0 is the end id: if infinity won, the result would be empty instead of 乙.
  b[0] = inf;
  // The sign of quiet_NaN is not fixed by the language, and the choice depends on it, so std::abs
  // makes it positive here and the minus sign below makes it negative.
  b[id_of(model, "乙")] = std::abs(nan);
  b[width - 1] = std::abs(nan);
  // "▁3": negative NaNs everywhere but one minus infinity, which wins.
  auto& three = model.rows[id_of(model, META + "3")];
  // Scores rank by sign even for NaN: negative NaN, minus infinity, finite numbers, infinity,
  // positive NaN. An ordinary comparison with NaN is false either way and could not find the
  // single minus infinity.
  three.assign(width, -std::abs(nan));
  three[id_of(model, "甲")] = -inf;
  TempFolder folder;
  install_fixture(folder.path(), model);
  Translator translator = load(folder.path());
  // Guards the expectation below: width - 1 is excluded, so width - 2 is the last candidate and
  // must be "z" for the tie to show.
  EXPECT_EQ(model.pieces[width - 2], "z");
  EXPECT_EQ(translated(translator, "a"), "z");
  EXPECT_EQ(translated(translator, "b"), "乙");
  EXPECT_EQ(translated(translator, "3"), "甲");
}

TEST(Translator, DecoderFaultsAreErrorsOfTheCall) {
  struct Case {
    const char* name;
    std::string ids_input;
    bool flat_logits;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"ids input named otherwise", "decoder_input_ids", false, "Invalid input name: input_ids"},
      {"2-D logits", "input_ids", true, "The decoder's logits have fewer than three dimensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureModel model = joins_fixture();
    model.decoder_ids_input = c.ids_input;
    model.flat_logits = c.flat_logits;
    TempFolder folder;
    install_fixture(folder.path(), model);
    // Neither fault is noticed by the set-up: loading must succeed here, and the error comes only
    // from the translate call.
    Translator translator = load(folder.path());
    Result<std::string> failed = translate(translator, "a. b.");
    ASSERT_FALSE(failed);
    // Only a part is compared, as the runtime may put text of its own around the message.
    EXPECT_NE(failed.error().find(c.error_part), std::string::npos) << failed.error();
  }
}

TEST(Translator, IdsOfAnotherTypeAreAnErrorOfTheSetUp) {
  struct Case {
    bool encoder_int32;
    bool decoder_int32;
    const char* error;  // none: the model loads
  };
  const Case cases[] = {
      {false, false, nullptr},
      {true, false,
       "The input `input_ids` of encoder_model_quantized.onnx is not a tensor of 64-bit integers"},
      {false, true,
       "The input `input_ids` of decoder_model_quantized.onnx is not a tensor of 64-bit integers"},
  };
  for (const Case& c : cases) {
    // The case that loads has a null error, so it needs a label of its own for the trace.
    SCOPED_TRACE(c.error ? c.error : "64-bit ids");
    FixtureModel model = joins_fixture();
    model.encoder_ids_int32 = c.encoder_int32;
    model.decoder_ids_int32 = c.decoder_int32;
    TempFolder folder;
    install_fixture(folder.path(), model);
    Result<Translator> translator = translator_new(folder.path(), folder.path());
    if (c.error) {
      ASSERT_FALSE(translator);
      EXPECT_EQ(translator.error(), c.error);
    } else {
      ASSERT_TRUE(translator) << translator.error();
      EXPECT_EQ(translated(*translator, "a."), "甲。");
    }
  }
}

// A description that differs from its patched form in both places the patch touches.
void write_unpatched_description(const std::filesystem::path& folder, const FixtureModel& model) {
  // Starting from the fixture's own description keeps the vocabulary in step with the model's ids;
  // only the normalizer and unk_id differ.
  nlohmann::json description = nlohmann::json::parse(fixture_tokenizer_json(model));
  description["normalizer"] = {
      {"type", "Sequence"},
      {"normalizers",
       {{{"type", "Replace"}, {"pattern", {{"String", "q"}}}, {"content", "a"}},
        {{"type", "NFKC"}}}}};
  description["model"]["unk_id"] = id_of(model, META + "a");
  // Replaces the tokenizer file already in the folder, so call this after the model has been
  // written. The temporary stream closes at the end of the statement, so the text is on disk
  // before a translator loads it.
  std::ofstream(folder / TOKENIZER_FILE) << description.dump();
}

TEST(Translator, SameFolderLoadsTheDescriptionUnchanged) {
  TempFolder folder;
  const FixtureModel model = joins_fixture();
  install_fixture(folder.path(), model);
  write_unpatched_description(folder.path(), model);
  const std::string spelled = folder.path().string();
  // Trailing slashes must still count as the same folder. If one spelling were taken for a
  // different folder, the description would be patched, both words would be unknown and the result
  // would be "。".
  for (const std::string& runtime : {spelled, spelled + "/", spelled + "//"}) {
    SCOPED_TRACE(runtime);
    Result<Translator> translator = translator_new(runtime, folder.path());
    ASSERT_TRUE(translator) << translator.error();
    // The description's own normalizer turns q into a; its unk_id, the id of "▁a", stands for "kk".
    EXPECT_EQ(translated(*translator, "q kk."), "甲甲。");
  }
}

TEST(Translator, DifferentFolderPatchesTheDescriptionInMemory) {
  TempFolder runtime;
  add_runtime(runtime.path());
  TempFolder folder;
  const FixtureModel model = joins_fixture();
  ASSERT_TRUE(write_fixture_model(folder.path(), model));
  write_unpatched_description(folder.path(), model);
  // Taken before loading and compared at the end, to show that the patch never reaches the file.
  const std::string before = file_bytes(folder.path() / TOKENIZER_FILE);
  Result<Translator> translator = translator_new(runtime.path(), folder.path());
  ASSERT_TRUE(translator) << translator.error();
  // NFKC alone leaves q unknown, and unknowns are id 1 now, which decodes to nothing.
  EXPECT_EQ(translated(*translator, "q kk a."), "甲。");
  EXPECT_EQ(file_bytes(folder.path() / TOKENIZER_FILE), before);
}

TEST(Translator, SetUpFailuresAreErrors) {
  struct Case {
    const char* name;
    std::vector<const char*> removed;
    std::vector<std::pair<const char*, std::string>> replaced;
    std::string error_part;
  };
  // When both models are missing, the error must name the encoder, so that file is looked at
  // first. The leading "/" in the first two cases ties the name to the end of a path.
  const std::vector<Case> cases = {
      {"no encoder", {ENCODER_FILE}, {}, std::string("/") + ENCODER_FILE + "` does not exist"},
      {"no decoder", {DECODER_FILE}, {}, std::string("/") + DECODER_FILE + "` does not exist"},
      {"no encoder either", {ENCODER_FILE, DECODER_FILE}, {}, ENCODER_FILE},
      {"no tokenizer", {TOKENIZER_FILE}, {}, TOKENIZER_FILE},
      {"damaged encoder", {}, {{ENCODER_FILE, "not a graph"}}, "Protobuf parsing failed"},
      {"tokenizer not JSON", {}, {{TOKENIZER_FILE, "{"}}, "parse error"},
      {"tokenizer of another model",
       {},
       {{TOKENIZER_FILE, R"({"model": {"type": "BPE"}})"}},
       "BPE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    install_fixture(folder.path(), joins_fixture());
    for (const char* name : c.removed) std::filesystem::remove(folder.path() / name);
    // Opening the stream empties the existing file, so it then holds just these bytes.
    for (const auto& [name, bytes] : c.replaced) std::ofstream(folder.path() / name) << bytes;
    Result<Translator> translator = translator_new(folder.path(), folder.path());
    ASSERT_FALSE(translator);
    EXPECT_NE(translator.error().find(c.error_part), std::string::npos) << translator.error();
  }
}

TEST(Translator, MissingEncoderErrorNamesTheFullPath) {
  TempFolder folder;
  install_fixture(folder.path(), joins_fixture());
  std::filesystem::remove(folder.path() / ENCODER_FILE);
  Result<Translator> translator = translator_new(folder.path(), folder.path());
  ASSERT_FALSE(translator);
  EXPECT_EQ(translator.error(),
            "File at `" + (folder.path() / ENCODER_FILE).string() + "` does not exist");
}

TEST(Translator, UnusableDescriptionForADownloadedModelIsAnError) {
  TempFolder runtime;
  add_runtime(runtime.path());
  // Each of these is valid JSON, so parsing succeeds and the failure comes from the content: not
  // an object, a model that is a number, or no model at all. The separate runtime folder brings in
  // the patch step.
  for (const char* description : {"[]", R"({"model": 5})", R"({"normalizer": null})"}) {
    SCOPED_TRACE(description);
    TempFolder folder;
    ASSERT_TRUE(write_fixture_model(folder.path(), joins_fixture()));
    std::ofstream(folder.path() / TOKENIZER_FILE) << description;
    Result<Translator> translator = translator_new(runtime.path(), folder.path());
    EXPECT_FALSE(translator);
  }
}

TEST(Translator, MovedTranslatorStillTranslates) {
  TempFolder folder;
  install_fixture(folder.path(), joins_fixture());
  Translator first = load(folder.path());
  Translator second = std::move(first);
  // Assigns over a translator that has been moved from. The one moved out must keep working after
  // this, so it is used first below.
  first = load(folder.path());
  EXPECT_EQ(translated(second, "a."), "甲。");
  EXPECT_EQ(translated(first, "b."), "乙。");
}

}  // namespace
