/*
 * Checks a tokenizer loaded from a JSON description, both ways: text is normalized, cut into words
 * and pieces and closed with the template's ids, and ids are turned back into text. Tests take the
 * JSON from opus_description, change parts of it, and pass it through load, encode and decode,
 * which record an unexpected error as a test failure. charsmap builds the binary tables for one
 * kind of normalizer, and nested builds deep JSON for the refusals. Expected ids are positions in
 * the base vocabulary, so that list and the id constants must change together.
 */
#include "translation/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using Ids = std::vector<uint32_t>;

// The shape of a converted opus-mt description; tests change parts of it.
json opus_description() {
  // A piece's id is its place in `vocab`; the added tokens repeat the ids 0, 1 and 11 of their
  // places there. Scores add up and the highest sum wins: for "cats", ▁cat + s gives -4 - 6 = -10,
  // while ▁ca + t + s gives -5 - 5 - 6 = -16.
  return json::parse(R"({
    "added_tokens": [
      {"id": 0, "content": "</s>", "special": true, "normalized": false},
      {"id": 1, "content": "<unk>", "special": true, "normalized": false},
      {"id": 11, "content": "<pad>", "special": true, "normalized": false}],
    "normalizer": {"type": "Precompiled", "precompiled_charsmap": null},
    "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
      {"type": "WhitespaceSplit"},
      {"type": "Metaspace", "replacement": "▁", "add_prefix_space": true}]},
    "post_processor": {"type": "TemplateProcessing",
      "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
      "pair": [],
      "special_tokens": {"</s>": {"id": "</s>", "ids": [0], "tokens": ["</s>"]}}},
    "decoder": {"type": "Metaspace", "replacement": "▁", "add_prefix_space": true},
    "model": {"type": "Unigram", "unk_id": 1, "vocab": [
      ["</s>", 0.0], ["<unk>", 0.0], ["▁the", -3.1], ["▁cat", -4.0], ["▁ca", -5.0], ["t", -5.0],
      ["s", -6.0], ["▁", -2.0], ["cat", -4.5], ["▁é", -1.0], ["\u0301", -1.0], ["<pad>", 0.0],
      ["▁e", -1.0]]}
  })");
}

// Places in the vocabulary above, counted from 0. A piece put in the middle would shift the later
// ones, so new pieces belong at the end, from 13 on.
constexpr uint32_t THE = 2, CAT = 3, CA = 4, T = 5, S = 6, META = 7, BARE_CAT = 8, E_ACUTE = 9,
                   COMBINING_ACUTE = 10, PAD = 11, E = 12;

// Packs a code point into one to four bytes, six bits to each following byte: U+00A0 gives 0xC0 |
// 2 = 0xC2, then 0x80 | 0x20 = 0xA0. The terms without brackets rely on shifts binding tighter
// than | and &.
std::string utf8(char32_t c) {
  auto byte = [](uint32_t bits) { return static_cast<char>(bits); };
  if (c < 0x80) return {byte(c)};
  if (c < 0x800) return {byte(0xC0 | c >> 6), byte(0x80 | (c & 0x3F))};
  if (c < 0x10000)
    return {byte(0xE0 | c >> 12), byte(0x80 | (c >> 6 & 0x3F)), byte(0x80 | (c & 0x3F))};
  return {byte(0xF0 | c >> 18), byte(0x80 | (c >> 12 & 0x3F)), byte(0x80 | (c >> 6 & 0x3F)),
          byte(0x80 | (c & 0x3F))};
}

// After an error is recorded, an empty Tokenizer is handed on, so the test still runs to its end.
Tokenizer load(const json& description) {
  Result<Tokenizer> tokenizer = tokenizer_from_bytes(description.dump());
  EXPECT_TRUE(tokenizer) << tokenizer.error();
  return tokenizer ? std::move(*tokenizer) : Tokenizer{};
}

Ids encode(const Tokenizer& tokenizer, const std::string& text) {
  Result<Ids> ids = tokenizer_encode(tokenizer, text);
  EXPECT_TRUE(ids) << ids.error();
  return ids ? *ids : Ids{};
}

std::string decode(const Tokenizer& tokenizer, const Ids& ids) {
  Result<std::string> text = tokenizer_decode(tokenizer, ids);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : "";
}

// The expected ids and texts in these tables are the reference tokenizer library's (Hugging
// Face tokenizers) for the same descriptions; it reads a null table as its Nmt rule then NFKC.
TEST(Tokenizer, EncodesOpusShapeWithEndTokenAndDecodesBack) {
  const Tokenizer tokenizer = load(opus_description());
  struct Case {
    std::string text;
    Ids ids;
    std::string decoded;
  };
  // Decoding leaves out unknown and special tokens, so the text can differ from the input. "猫 the
  // 猫" becomes ▁, unknown, ▁the, ▁, unknown and the end token; the first ▁ is dropped and the
  // later one decodes to a space, which gives " the ". A literal is split where `c` follows a \x
  // escape, as it would be read as one more hex digit. The NUL case states its length, 7, or the
  // text would end at the NUL.
  const std::vector<Case> cases = {
      {"the cat", {THE, CAT, 0}, "the cat"},
      {"  the   cat ", {THE, CAT, 0}, "the cat"},
      {"cats", {CAT, S, 0}, "cats"},  // ▁cat+s beats ▁ca+t+s
      {"", {0}, ""},
      {"the\u00a0cat\u3000the", {THE, CAT, THE, 0}, "the cat the"},  // spaces of any kind
      {"\x07the\tcat", {THE, CAT, 0}, "the cat"},                    // control characters go
      {"ｔｈｅ ｃａｔ", {THE, CAT, 0}, "the cat"},                   // NFKC
      {"the</s>cat", {THE, 0, CAT, 0}, "the cat"},  // added tokens are matched in the raw text
      {" </s> ", {0, 0}, ""},
      {"<pad>the", {PAD, THE, 0}, "the"},
      {"the<unk>cat", {THE, 1, CAT, 0}, "the cat"},
      {"the\fcat", {THE, CAT, 0}, "the cat"},
      {"the\u200bcat", {THE, CAT, 0}, "the cat"},
      {"\ufeffthe", {THE, 0}, "the"},
      {"the \u2581 cat", {THE, CAT, 0}, "the cat"},
      {"the\u0085\u0085cat", {THE, CAT, 0}, "the cat"},  // kept, then whitespace
      {"the\r\n\r\ncat", {THE, CAT, 0}, "the cat"},
      {"the\x1f"
       "cat\x7f",
       {THE, BARE_CAT, 0},
       "thecat"},
      {std::string("the\0cat", 7), {THE, 1, BARE_CAT, 0}, "thecat"},  // kept: an unknown
      {"the\u0080cat", {THE, 1, BARE_CAT, 0}, "thecat"},
      {"the\u00adcat", {THE, 1, BARE_CAT, 0}, "thecat"},
      {"\u0301the", {META, COMBINING_ACUTE, T, 1, 0}, "\u0301t"},
      {"猫 the 猫", {META, 1, THE, META, 1, 0}, " the "},
      {"the cat the cats\tthe\u3000cat ｔｈｅ",
       {THE, CAT, THE, CAT, S, THE, CAT, THE, 0},
       "the cat the cats the cat the"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Ids ids = encode(tokenizer, c.text);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(decode(tokenizer, ids), c.decoded);
  }
}

// A null table: the reference's Nmt rule drops these controls, turns these characters into
// spaces and keeps every other character for NFKC, which keeps the other controls.
TEST(Tokenizer, NullCharsmapIsTheNmtRuleThenNfkc) {
  const Tokenizer tokenizer = load(opus_description());
  struct Case {
    std::vector<char32_t> code_points;
    Ids ids;  // of "the", the code point, "cat"
  };
  // The ids tell the three outcomes apart. A dropped character leaves one word, so the bare `cat`
  // follows; a space starts a new word, ▁cat; a kept character is in no piece and puts the unknown
  // id 1 between the two.
  const std::vector<Case> cases = {
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0B, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13,
        0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x7F, 0x8F, 0x9F},
       {THE, BARE_CAT, 0}},
      {{0x09,   0x0A,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
        0x2000, 0x2007, 0x200A, 0x200B, 0x200C, 0x200D, 0x200E, 0x200F,
        0x2028, 0x2029, 0x202F, 0x205F, 0x2581, 0x3000, 0xFEFF, 0xFFFD},
       {THE, CAT, 0}},
      {{0x80, 0x8E, 0x90, 0xAD, 0x180E, 0x2010, 0x2060, 0xFFFC, 0x1D173}, {THE, 1, BARE_CAT, 0}},
  };
  for (const Case& c : cases) {
    for (char32_t code_point : c.code_points) {
      SCOPED_TRACE(static_cast<uint32_t>(code_point));
      EXPECT_EQ(encode(tokenizer, "the" + utf8(code_point) + "cat"), c.ids);
    }
  }
}

TEST(Tokenizer, FusesRunsOfUnknownCharactersIntoOneUnkId) {
  json description = opus_description();
  description["model"]["unk_id"] = 2;  // any id serves as the unknown one
  const Tokenizer tokenizer = load(description);
  // The first 2 is the piece ▁the itself; the second is the unknown id, once for x, y and z
  // together. A run ends with its word, so "x y" below gives two.
  EXPECT_EQ(encode(tokenizer, "the xyz cat"), (Ids{THE, META, 2, CAT, 0}));
  EXPECT_EQ(encode(tokenizer, "x y"), (Ids{META, 2, META, 2, 0}));
  EXPECT_EQ(encode(tokenizer, "猫"), (Ids{META, 2, 0}));
}

TEST(Tokenizer, UnknownCharacterWithoutUnkIdIsAnError) {
  json description = opus_description();
  description["model"]["unk_id"] = nullptr;
  const Tokenizer tokenizer = load(description);
  // A null `unk_id` does not stop the loading; the error comes only when a text needs the id, as
  // "dog" does.
  EXPECT_EQ(encode(tokenizer, "the cat"), (Ids{THE, CAT, 0}));
  Result<Ids> ids = tokenizer_encode(tokenizer, "the dog");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), "Encountered an unknown token but `unk_id` is missing");
}

TEST(Tokenizer, DecodeSkipsSpecialTokensAndIdsOutsideTheVocabulary) {
  const Tokenizer tokenizer = load(opus_description());
  // 0, 1 and PAD are marked special in the description, and 65000 lies beyond its 13 pieces;
  // neither kind leaves a trace or a space in the text.
  EXPECT_EQ(decode(tokenizer, {0, THE, 1, CAT, PAD, 0, 65000}), "the cat");
  EXPECT_EQ(decode(tokenizer, {CA, T, S}), "cats");
  EXPECT_EQ(decode(tokenizer, {BARE_CAT, THE}), "cat the");
  EXPECT_EQ(decode(tokenizer, {}), "");
}

// The reference drops every ▁ of the first token unless the scheme is "never".
TEST(Tokenizer, MetaspaceDecoderDropsEveryReplacementOfTheFirstToken) {
  json description = opus_description();
  // The base vocabulary ends at id 12, so the pieces appended below get 13 to 16, in the order of
  // the loop.
  constexpr uint32_t X_Y = 13, TWO_META = 14, META_X = 15, Y_META = 16;
  for (const char* piece : {"x▁y", "▁▁", "▁x", "y▁"}) {
    description["model"]["vocab"].push_back({piece, -1.0});
  }
  struct Case {
    json decoder;
    Ids ids;
    std::string text;
  };
  // Copied first, because the loop over the cases overwrites the decoder. It names no scheme, only
  // `add_prefix_space`.
  const json legacy = description["decoder"];
  auto scheme = [](const char* name) {
    return json{{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", name}};
  };
  // Each ▁ that is not dropped becomes one space: after `the`, "▁▁" and "▁cat" give three. As the
  // first token, "▁▁" loses both and leaves nothing. Skipped tokens do not count as first, so the
  // piece after PAD is treated as the first one.
  const std::vector<Case> cases = {
      {legacy, {X_Y, THE}, "xy the"},
      {legacy, {TWO_META, THE}, " the"},
      {scheme("always"), {X_Y, THE}, "xy the"},
      {scheme("always"), {0, X_Y, THE}, "xy the"},  // the first token that is shown
      {scheme("always"), {META_X, X_Y}, "xx y"},
      {scheme("always"), {THE, X_Y}, "thex y"},
      {scheme("always"), {Y_META, THE}, "y the"},
      {scheme("always"), {TWO_META}, ""},
      {scheme("always"), {THE, TWO_META, CAT}, "the   cat"},
      {scheme("first"), {X_Y, THE}, "xy the"},
      {scheme("first"), {PAD, TWO_META, THE}, " the"},
      {scheme("never"), {X_Y, THE}, "x y the"},
      {scheme("never"), {TWO_META, THE}, "   the"},
      {scheme("never"), {META, THE}, "  the"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decoder.dump() + " " + ::testing::PrintToString(c.ids));
    description["decoder"] = c.decoder;
    EXPECT_EQ(decode(load(description), c.ids), c.text);
  }
}

TEST(Tokenizer, MetaspaceForms) {
  auto metaspace = [](const char* scheme) {
    return json{
        {"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", scheme}, {"split", true}};
  };
  const json null_table = opus_description()["normalizer"];
  auto replace = [](const char* pattern, const char* content) {
    return json{{"type", "Replace"}, {"pattern", {{"String", pattern}}}, {"content", content}};
  };
  struct Case {
    json metaspace;
    std::string text;
    Ids ids;
    // A case that leaves this out runs with no normalizer at all, unlike the base description.
    json normalizer = nullptr;
  };
  // A missing ▁ shows in the ids. For "  the cat" with "first", neither word begins the text, so
  // `the` without its ▁ becomes t plus one unknown for "he", and `cat` is the bare piece.
  // Replacing "dog" by "x" also leaves the word without ▁, while replacing only "d" keeps it: ▁,
  // one unknown for "xog", then `cat`.
  const std::vector<Case> cases = {
      {{{"type", "Metaspace"}, {"replacement", "▁"}, {"add_prefix_space", false}},
       "cat",
       {BARE_CAT, 0}},
      {metaspace("never"), "cat", {BARE_CAT, 0}},
      {metaspace("always"), "cat", {CAT, 0}},
      {metaspace("always"), " cat", {CAT, 0}},
      {metaspace("always"), "</s>cat", {0, CAT, 0}},
      // "first" is the start of the whole text: not a word after spaces or an added token.
      {metaspace("first"), "cat", {CAT, 0}},
      {metaspace("first"), "the cat", {THE, BARE_CAT, 0}},
      {metaspace("first"), " cat", {BARE_CAT, 0}},
      {metaspace("first"), "\tcat", {BARE_CAT, 0}},
      {metaspace("first"), "  the cat", {T, 1, BARE_CAT, 0}},
      {metaspace("first"), "</s>cat", {0, BARE_CAT, 0}},
      {metaspace("first"), "cat</s>cat", {CAT, 0, BARE_CAT, 0}},
      // Nor a word whose first characters the normalizer dropped or replaced, as the
      // reference's offsets have it.
      {metaspace("first"),
       "\x01\x02"
       "cat",
       {BARE_CAT, 0},
       null_table},
      {metaspace("first"),
       "\u200b"
       "cat",
       {BARE_CAT, 0},
       null_table},
      {metaspace("first"), "ｃat", {CAT, 0}, {{"type", "NFKC"}}},
      {metaspace("first"), "dogcat", {BARE_CAT, 0}, replace("dog", "")},
      {metaspace("first"), "dogcat", {1, BARE_CAT, 0}, replace("dog", "x")},
      {metaspace("first"), "dogcat", {META, 1, BARE_CAT, 0}, replace("d", "x")},
      {metaspace("first"), "dogcat", {META, 1, BARE_CAT, 0}, replace("d", "xy")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metaspace.dump() + " " + c.normalizer.dump() + " " + c.text);
    json description = opus_description();
    // Entry 0, WhitespaceSplit, stays in front, so the Metaspace step gets words without the
    // spaces around them.
    description["pre_tokenizer"]["pretokenizers"][1] = c.metaspace;
    description["normalizer"] = c.normalizer;
    EXPECT_EQ(encode(load(description), c.text), c.ids);
  }
  // Metaspace alone turns the spaces into ▁ and splits before each.
  json description = opus_description();
  // The assignment takes its value as a copy, so the inner entry survives the overwriting of its
  // own parent.
  description["pre_tokenizer"] = description["pre_tokenizer"]["pretokenizers"][1];
  EXPECT_EQ(encode(load(description), "the cat"), (Ids{THE, CAT, 0}));
  description["pre_tokenizer"] = metaspace("first");
  // The two spaces become "▁▁the▁cat", split into ▁, ▁the and ▁cat. The text already begins with
  // ▁, so none is added.
  EXPECT_EQ(encode(load(description), "  the cat"), (Ids{META, THE, CAT, 0}));
}

TEST(Tokenizer, UnicodeNormalizersAndReplaceInSequence) {
  struct Case {
    json normalizer;
    std::string text;
    Ids ids;
  };
  // Two code points for one letter. The vocabulary holds ▁é as well as ▁e and the accent alone, so
  // the ids show whether the normalizer composed or decomposed.
  const std::string decomposed = "e\u0301";
  const std::vector<Case> cases = {
      {{{"type", "NFC"}}, decomposed, {E_ACUTE, 0}},
      {{{"type", "NFKC"}}, decomposed, {E_ACUTE, 0}},
      {{{"type", "NFD"}}, "\u00e9", {E, COMBINING_ACUTE, 0}},
      {{{"type", "NFKD"}}, "\u00e9", {E, COMBINING_ACUTE, 0}},
      {nullptr, decomposed, {E, COMBINING_ACUTE, 0}},
      {{{"type", "Sequence"},
        {"normalizers",
         {{{"type", "Replace"}, {"pattern", {{"String", "dog"}}}, {"content", "cat"}},
          {{"type", "NFC"}}}}},
       "dog " + decomposed,
       {CAT, E_ACUTE, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.normalizer.dump());
    json description = opus_description();
    description["normalizer"] = c.normalizer;
    EXPECT_EQ(encode(load(description), c.text), c.ids);
  }
}

// SentencePiece's table format: a double-array trie over the keys' bytes whose leaves hold
// offsets into NUL-terminated replacements. Each node gets a block of 256 units of its own.
std::string charsmap(const std::vector<std::pair<std::string, std::string>>& entries) {
  // One node for each distinct key prefix. `value` is set where a key ends and holds the offset of
  // its replacement; a node may have both a value and children, when one key begins another.
  struct Node {
    std::map<unsigned char, size_t> children;
    std::optional<uint32_t> value;
  };
  std::vector<Node> nodes(1);
  std::string replacements;
  for (const auto& [key, replacement] : entries) {
    size_t node = 0;
    // Unsigned, because the bytes of UTF-8 keys above 0x7F would be negative in a signed char and
    // spoil the index arithmetic below.
    for (unsigned char c : key) {
      auto found = nodes[node].children.find(c);
      if (found == nodes[node].children.end()) {
        // Growing the vector may move the nodes, so `found` is set anew afterwards, through the
        // index.
        nodes.emplace_back();
        found = nodes[node].children.emplace(c, nodes.size() - 1).first;
      }
      node = found->second;
    }
    // The offset is taken before the text is added: "c" and "a" with their NULs start at 0 and 2.
    // An empty replacement is a lone NUL.
    nodes[node].value = static_cast<uint32_t>(replacements.size());
    replacements += replacement + '\0';
  }
  std::vector<uint32_t> units(256, 0);
  size_t blocks = 1;
  // Places the node's children (and its leaf) in a fresh block; the node sits at `position`.
  std::function<void(size_t, size_t)> place = [&](size_t node, size_t position) {
    const size_t block = blocks++;
    // The resize may move the units, so they are reached by index, not through a kept reference.
    units.resize(blocks * 256, 0);
    // XOR with the position must lead into the new block. For position 0x1EF and block 2 the
    // offset is (2 ^ 1) << 8 = 0x300, and the base is 0x1EF ^ 0x300 = 0x2EF. A child byte changes
    // only the low eight bits, so the children stay within the block.
    const size_t offset = (block ^ (position >> 8)) << 8;
    // `|=` keeps the label byte the parent has written here. The offset goes in from bit 10 up,
    // and bit 8 says that a leaf exists.
    units[position] |= static_cast<uint32_t>(offset << 10) | (nodes[node].value ? 1u << 8 : 0);
    const size_t base = position ^ offset;
    // The leaf takes the slot of byte 0, marked by the top bit, so a key must not contain a NUL:
    // that child would land on the same unit.
    if (nodes[node].value) units[base] = 0x80000000u | *nodes[node].value;
    for (const auto& [c, child] : nodes[node].children) {
      // The label has to be written before the call, which adds the child's own offset to the same
      // unit.
      units[base ^ c] = c;
      place(child, base ^ c);
    }
  };
  place(0, 0);
  std::string bytes;
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The table begins with the trie's size in bytes, four to a unit and low byte first; the
  // replacements follow the trie, and their offsets count from there.
  put(static_cast<uint32_t>(units.size() * 4));
  for (uint32_t unit : units) put(unit);
  bytes += replacements;
  const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes make 24 bits and four digits. A last group with one byte gives two digits and
    // "==", one with two bytes gives three digits and "=".
    const size_t present = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t j = 0; j < 3; ++j) {
      group = group << 8 | (j < present ? static_cast<unsigned char>(bytes[i + j]) : 0);
    }
    for (size_t j = 0; j < 4; ++j)
      base64 += j <= present ? digits[(group >> (18 - 6 * j)) & 63] : '=';
  }
  return base64;
}

TEST(Tokenizer, PrecompiledCharsmapReplacesWhatItLists) {
  json description = opus_description();
  description["normalizer"]["precompiled_charsmap"] = charsmap(
      {{"Ｃ", "c"}, {"Ａ", "a"}, {"Ｔ", "t"}, {"\u3000", " "}, {"\u200b", ""}, {"ﬁ", "fi"}});
  const Tokenizer tokenizer = load(description);
  EXPECT_EQ(encode(tokenizer, "ＣＡＴ\u3000the\u200b"), (Ids{CAT, THE, 0}));
  // Nothing else is normalized: fullwidth letters missing from the table stay unknown.
  EXPECT_EQ(encode(tokenizer, "ｃａｔ"), (Ids{META, 1, 0}));
  // A short grapheme takes the entry of the shortest key that begins it, as the reference
  // tokenizer reads these tables; a long one is looked up character by character.
  EXPECT_EQ(encode(tokenizer, "Ｔ\u0301"), (Ids{META, T, 0}));
  // The lengths decide: Ｔ with one accent is 3 + 2 = 5 bytes and is replaced as a whole, accent
  // included; with two accents it is 7 bytes, and both accents survive.
  EXPECT_EQ(encode(tokenizer, "Ｔ\u0301\u0301"),
            (Ids{META, T, COMBINING_ACUTE, COMBINING_ACUTE, 0}));
  // With the scheme "first" the reference still counts a text whose first character the table
  // removes as starting at the start.
  description["pre_tokenizer"]["pretokenizers"][1]["prepend_scheme"] = "first";
  const Tokenizer first = load(description);
  EXPECT_EQ(encode(first,
                   "\u200b\u200b"
                   "cat"),
            (Ids{CAT, 0}));
  // U+3000 becomes a space, which is split off; `cat` then no longer starts the text and gets no
  // ▁.
  EXPECT_EQ(encode(first,
                   "\u3000"
                   "cat"),
            (Ids{BARE_CAT, 0}));
}

TEST(Tokenizer, TemplateWithTokensOnBothSides) {
  json description = opus_description();
  description["post_processor"]["single"] = json::parse(
      R"([{"SpecialToken": {"id": "<pad>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
          {"SpecialToken": {"id": "</s>", "type_id": 0}}])");
  // The template names a token by its `id`, but the number put out comes from this `ids` list.
  description["post_processor"]["special_tokens"]["<pad>"] = {{"id", "<pad>"}, {"ids", {PAD}}};
  EXPECT_EQ(encode(load(description), "the"), (Ids{PAD, THE, 0}));
  // Without a post-processor no end token is added either.
  description["post_processor"] = nullptr;
  EXPECT_EQ(encode(load(description), "the"), (Ids{THE}));
}

TEST(Tokenizer, WithoutDecoderTokensAreJoinedWithSpaces) {
  json description = opus_description();
  description.erase("decoder");
  EXPECT_EQ(decode(load(description), {THE, CAT}), "▁the ▁cat");
}

TEST(Tokenizer, RefusesDescriptionsItCannotUse) {
  const json base = opus_description();
  auto with = [&](const char* key, json value) {
    json description = base;
    description[key] = std::move(value);
    return description.dump();
  };
  // The first four fail as a whole: empty text, a cut-off object, a list, and an object without a
  // model. The others each replace one part of the base, so the rest of the description cannot be
  // the cause.
  const std::vector<std::string> descriptions = {
      "",
      "{",
      "[1, 2]",
      R"({"added_tokens": []})",
      with("model", json::array()),
      with("model", {{"type", "BPE"}, {"vocab", json::object()}, {"merges", json::array()}}),
      with("model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", json::array()}}),
      with("model", {{"type", "Unigram"}, {"unk_id", 7}, {"vocab", {{"a", -1.0}}}}),
      with("model", {{"type", "Unigram"}, {"vocab", {{"a", "score"}}}}),
      with("normalizer", {{"type", "Lowercase"}}),
      with("normalizer", {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}}),
      with("normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}}),
      with("normalizer", "NFKC"),
      with("pre_tokenizer", {{"type", "ByteLevel"}}),
      with("post_processor", {{"type", "RobertaProcessing"}}),
      with("post_processor", {{"type", "TemplateProcessing"},
                              {"single", {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}}}},
                              {"special_tokens", json::object()}}),
      with("decoder", {{"type", "ByteLevel"}}),
  };
  for (const std::string& description : descriptions) {
    SCOPED_TRACE(description.substr(0, 120));
    Result<Tokenizer> tokenizer = tokenizer_from_bytes(description);
    // The test must stop here on success, because the next line asks for an error that would not
    // exist.
    ASSERT_FALSE(tokenizer);
    EXPECT_FALSE(tokenizer.error().empty());
  }
}

// "[[[...]]]" or {"a": {"a": ...}} around a core, `levels` deep.
std::string nested(size_t levels, const std::string& core, bool objects) {
  std::string text;
  text.reserve(levels * 6 + core.size());
  // Loops instead of recursion, so a million levels cost no stack. An empty core is fine with
  // lists: three levels give "[[[]]]".
  for (size_t i = 0; i < levels; ++i) text += objects ? "{\"a\": " : "[";
  text += core;
  for (size_t i = 0; i < levels; ++i) text += objects ? '}' : ']';
  return text;
}

// Descriptions from an untrusted folder: refused with a short text that names what is wrong,
// never with the value (which may be megabytes) and never by crashing.
TEST(Tokenizer, RefusesHostileDescriptionsWithShortTexts) {
  const std::string base = opus_description().dump();
  // The value is spliced in as text before the closing brace, so it may be deeper than a JSON
  // value could be printed, or malformed. Erasing the key first avoids having it twice.
  auto with = [&](const std::string& key, const std::string& value) {
    json description = opus_description();
    description.erase(key);
    std::string text = description.dump();
    return text.substr(0, text.size() - 1) + ",\"" + key + "\":" + value + "}";
  };
  // The number as written: a parsed value could not hold the ones too large for it.
  auto unk_id = [&](const std::string& id) {
    // dump() prints no spaces, so the search text must have none; if it were not found, replace
    // would throw.
    std::string text = base;
    const std::string unk = "\"unk_id\":1";
    return text.replace(text.find(unk), unk.size(), "\"unk_id\":" + id);
  };
  // Only the `<pad>` entry loses its id, and the new one goes in front of that entry's content,
  // inside the same object.
  auto added_id = [&](const std::string& id) {
    json description = opus_description();
    description["added_tokens"][2].erase("id");
    std::string text = description.dump();
    const std::string content = "\"content\":\"<pad>\"";
    return text.insert(text.find(content), "\"id\":" + id + ",");
  };
  const std::string deep_type = "{\"type\":" + nested(100000, "1", true) + "}";
  const std::string long_name(100000, 'x');
  struct Case {
    std::string description;
    std::string error;
  };
  // Depth counts from the root: root 1, decoder 1 and 62 nested objects make 64, which is still
  // read. For the unclosed string the column is the base without its brace, size - 1, plus 6 for
  // `,"x":"`, plus the name, plus 1 for the end of input: size + 6 + name. Text after a complete
  // description fails at its first character, size + 1. 1e400 fails in the JSON parser itself,
  // hence the library's wording.
  const std::vector<Case> cases = {
      {with("decoder", deep_type), "tokenizer.json nests deeper than 64 levels"},
      {with("decoder", "{\"type\":" + nested(20000, "1", true) + "}"),
       "tokenizer.json nests deeper than 64 levels"},
      {with("added_tokens", nested(300000, "", false)),
       "tokenizer.json nests deeper than 64 levels"},
      {nested(1000000, "", false), "tokenizer.json nests deeper than 64 levels"},
      // Just within the bound, the kind of value is named instead.
      {with("decoder", "{\"type\":" + nested(62, "1", true) + "}"),
       "The decoder `type` in tokenizer.json is not a name we know (object)"},
      {with("decoder", "{\"type\":\"" + long_name + "\"}"),
       "The decoder `type` in tokenizer.json is not a name we know (string)"},
      {with("normalizer", "{\"type\":[1,2]}"),
       "The normalizer `type` in tokenizer.json is not a name we know (array)"},
      {with("pre_tokenizer", "{\"type\":\"Metaspace\",\"prepend_scheme\":\"" + long_name + "\"}"),
       "`prepend_scheme` in tokenizer.json must be \"always\", \"first\" or \"never\""},
      {unk_id("99999999999999999999999"),
       "`unk_id` in tokenizer.json must be an integer from 0 to 4294967295"},
      {unk_id("1.5"), "`unk_id` in tokenizer.json must be an integer from 0 to 4294967295"},
      {unk_id("-1"), "`unk_id` in tokenizer.json must be an integer from 0 to 4294967295"},
      {unk_id("\"1\""), "`unk_id` in tokenizer.json must be an integer from 0 to 4294967295"},
      {unk_id("4294967296"), "`unk_id` in tokenizer.json must be an integer from 0 to 4294967295"},
      {added_id("1099511627776"), "`id` in tokenizer.json must be an integer from 0 to 4294967295"},
      {added_id("11.0"), "`id` in tokenizer.json must be an integer from 0 to 4294967295"},
      {added_id("1e400"), "[json.exception.out_of_range.406] number overflow parsing"},
      {added_id("\"" + long_name + "\""),
       "`id` in tokenizer.json must be an integer from 0 to 4294967295"},
      {with("added_tokens", "[{\"id\":3,\"content\":7}]"),
       "`content` in tokenizer.json must be a text"},
      {with("added_tokens", "{\"id\":3}"), "`added_tokens` in tokenizer.json must be a list"},
      {with("post_processor",
            "{\"type\":\"TemplateProcessing\",\"single\":[{\"Sequence\":{}},{\"SpecialToken\":{"
            "\"id\":\"" +
                long_name + "\"}}],\"special_tokens\":{}}"),
       "A token of the single template in tokenizer.json has no `ids` list"},
      {with("post_processor",
            "{\"type\":\"TemplateProcessing\",\"single\":[{\"Sequence\":{}},{\"SpecialToken\":{"
            "\"id\":\"</s>\"}}],\"special_tokens\":{\"</s>\":{\"ids\":[4294967296]}}}"),
       "`ids` in tokenizer.json must be an integer from 0 to 4294967295"},
      {with("model", "{\"type\":\"Unigram\",\"vocab\":[[\"a\",-1.0],[\"" + long_name + "\"]]}"),
       "`vocab` in tokenizer.json must be a list of [piece, score] pairs"},
      {base.substr(0, base.size() - 1) + ",\"x\":\"" + long_name,
       "[json.exception.parse_error.101] parse error at line 1, column " +
           std::to_string(base.size() + 6 + long_name.size()) +
           ": syntax error while parsing value - invalid string: missing closing quote"},
      {base + long_name, "[json.exception.parse_error.101] parse error at line 1, column " +
                             std::to_string(base.size() + 1) +
                             ": syntax error while parsing value - invalid literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<Tokenizer> tokenizer = tokenizer_from_bytes(c.description);
    ASSERT_FALSE(tokenizer);
    // The whole text is compared, so an error that quoted the long value would fail here.
    EXPECT_EQ(tokenizer.error(), c.error);
  }
}

// The largest id there is still loads, and nesting up to the bound is read as usual.
TEST(Tokenizer, AcceptsIdsUpToThirtyTwoBitsAndNestingWithinTheBound) {
  json description = opus_description();
  // 4294967295 is 2^32 - 1 and has no place in the vocabulary, so its text can come only from this
  // entry. It is not special, so decoding shows it.
  description["added_tokens"].push_back(
      {{"id", 4294967295u}, {"content", "<max>"}, {"special", false}, {"normalized", false}});
  // With the root object, 63 lists make exactly the 64 levels allowed.
  description["padding"] = json::parse(nested(63, "1", false));
  const Tokenizer tokenizer = load(description);
  EXPECT_EQ(encode(tokenizer, "the<max>"), (Ids{THE, 4294967295u, 0}));
  EXPECT_EQ(decode(tokenizer, {THE, 4294967295u}), "the<max>");
}

TEST(Tokenizer, MissingFileIsAnError) {
  Result<Tokenizer> tokenizer = tokenizer_from_file("no-such-folder/tokenizer.json");
  ASSERT_FALSE(tokenizer);
  // The error must name the path that was tried.
  EXPECT_NE(tokenizer.error().find("no-such-folder/tokenizer.json"), std::string::npos);
}

}  // namespace
