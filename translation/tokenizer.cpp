/*
 * Turns a tokenizer.json description into a Tokenizer and uses it to convert text to ids and back.
 * Loading parses the JSON under a nesting limit, then fills in the normalizer, pre-tokenizer,
 * model, template and decoder, refusing kinds it cannot carry out. Encoding cuts out added tokens,
 * normalizes the rest, cuts out the added tokens meant for normalized text, splits what remains
 * into pieces and finds the best-scoring vocabulary cut of each. A flag for "begins at offset 0 of
 * the input" travels along, because one Metaspace scheme depends on it. Decoding looks the ids up
 * and turns space markers back into spaces.
 */
#include "translation/tokenizer.h"

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/unicode_text.h"

using nlohmann::json;

namespace {

// Unknown characters score this far below the worst piece, as SentencePiece does.
constexpr double UNK_PENALTY = 10.0;

// Real descriptions nest a handful of levels. A hostile one nested deeper is refused while it
// is read, so no deep value is ever built: copying or printing one would recurse off the stack.
constexpr int MAX_NESTING = 64;

// Type names from a description are quoted in errors only up to this length.
constexpr size_t MAX_QUOTED_NAME = 64;

// ---- loading ---------------------------------------------------------------------------------

// Errors name the key and what is wrong with it, never the value, which may be huge.
Error bad_member(std::string_view key, std::string_view kind) {
  return Error{"`" + std::string(key) + "` in tokenizer.json must be " + std::string(kind)};
}

// Quotes the name only when it is a text of at most 64 bytes. For a longer one, or for another
// JSON type, only the kind of value is given, such as "null" for a missing `type`.
Error unsupported(std::string_view what, const json& type) {
  if (type.is_string() && type.get_ref<const std::string&>().size() <= MAX_QUOTED_NAME) {
    return Error{"Unsupported " + std::string(what) + " `" + type.get<std::string>() +
                 "` in tokenizer.json"};
  }
  return Error{"The " + std::string(what) + " `type` in tokenizer.json is not a name we know (" +
               type.type_name() + ")"};
}

// The member of an object, or null when it is absent or the value is no object.
const json& member(const json& object, const std::string& key) {
  // Static, so that the reference returned for a missing key stays valid. As null is no object
  // either, lookups can be chained without a check in between, and only the last result needs
  // testing.
  static const json absent;
  if (!object.is_object()) return absent;
  auto found = object.find(key);
  return found == object.end() ? absent : *found;
}

// Token ids are 32-bit: a float, a negative number or a larger one is refused, never cut.
Result<uint32_t> read_id(const json& value, std::string_view key) {
  // The JSON reader stores a whole number without a minus sign as unsigned, so 5 passes while -1
  // and 5.0 fail the first test. The range is compared in 64 bits, before the narrowing cast.
  if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return bad_member(key, "an integer from 0 to 4294967295");
  }
  return static_cast<uint32_t>(value.get<uint64_t>());
}

// Collects six bits per digit and emits a byte whenever eight are waiting. For "TWFu", T (19) and
// W (22) give 19 * 64 + 22 = 1238 with 12 bits; 1238 >> 4 is 77, "M", and four bits wait for the
// next digit. Bits left over at the end are dropped.
Result<std::string> base64_decode(std::string_view text) {
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // strchr also finds the terminating zero of the digits, so a zero byte in the text has to be
    // ruled out first.
    const char* at = c ? std::strchr(digits, c) : nullptr;
    if (!at) return Error{"precompiled_charsmap is not base64"};
    bits = bits << 6 | static_cast<uint32_t>(at - digits);
    if ((count += 6) >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return bytes;
}

// The caller makes sure that four bytes exist from the offset on. The bytes 01 02 00 00 read as 1
// + 2 * 256 = 513. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended.
uint32_t little_endian(std::string_view bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i)
    value |= uint32_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  return value;
}

// The table's bytes: the trie's size in bytes, the trie's units, then the replacements.
Result<NormalizerStep> parse_charsmap(std::string_view base64) {
  Result<std::string> bytes = base64_decode(base64);
  if (!bytes) return Error{bytes.error()};
  if (bytes->size() < 4) return Error{"precompiled_charsmap is too short"};
  const size_t trie_bytes = little_endian(*bytes, 0);
  // The size check above keeps the subtraction from wrapping round. Refusing an empty trie matters
  // to charsmap_lookup, which reads unit 0 without a test.
  if (trie_bytes % 4 != 0 || trie_bytes == 0 || trie_bytes > bytes->size() - 4) {
    return Error{"precompiled_charsmap has a damaged trie"};
  }
  // With a trie of 8 bytes, the units are read at offsets 4 and 8 and the replacements begin at
  // offset 12.
  NormalizerStep step{NormalizerKind::Precompiled, {}, {}, {}, bytes->substr(4 + trie_bytes)};
  for (size_t offset = 4; offset < 4 + trie_bytes; offset += 4) {
    step.trie.push_back(little_endian(*bytes, offset));
  }
  return step;
}

Result<std::string> read_text(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_string()) return bad_member(key, "a text");
  return value.get<std::string>();
}

Result<PrependScheme> parse_prepend(const json& description) {
  const json& scheme = member(description, "prepend_scheme");
  if (scheme.is_null()) {
    // The legacy form: add_prefix_space true is "always".
    return description.value("add_prefix_space", true) ? PrependScheme::Always
                                                       : PrependScheme::Never;
  }
  if (scheme == "always") return PrependScheme::Always;
  if (scheme == "first") return PrependScheme::First;
  if (scheme == "never") return PrependScheme::Never;
  return bad_member("prepend_scheme", "\"always\", \"first\" or \"never\"");
}

// Appends the steps in the order they will be applied. Nested sequences are flattened into the one
// list, and the recursion can go no deeper than the nesting limit of parse_description.
Status parse_normalizer(const json& description, std::vector<NormalizerStep>& steps) {
  if (description.is_null()) return {};
  const json& type = member(description, "type");
  if (!type.is_string()) return unsupported("normalizer", type);
  const std::string& name = type.get_ref<const std::string&>();
  if (name == "Sequence") {
    const json& inner = member(description, "normalizers");
    if (!inner.is_array()) return bad_member("normalizers", "a list");
    for (const json& step : inner) {
      if (Status parsed = parse_normalizer(step, steps); !parsed) return parsed;
    }
  } else if (name == "NFC") {
    steps.push_back({NormalizerKind::Nfc, {}, {}, {}, {}});
  } else if (name == "NFD") {
    steps.push_back({NormalizerKind::Nfd, {}, {}, {}, {}});
  } else if (name == "NFKC") {
    steps.push_back({NormalizerKind::Nfkc, {}, {}, {}, {}});
  } else if (name == "NFKD") {
    steps.push_back({NormalizerKind::Nfkd, {}, {}, {}, {}});
  } else if (name == "Replace") {
    Result<std::string> literal = read_text(member(description, "pattern"), "String");
    if (!literal) return Error{"Only a String pattern of Replace is supported in tokenizer.json"};
    // An empty pattern would match at the same place again and again, and replace_all would not
    // move on.
    if (literal->empty()) return Error{"Empty Replace pattern in tokenizer.json"};
    Result<std::string> content = read_text(description, "content");
    if (!content) return Error{content.error()};
    steps.push_back({NormalizerKind::Replace, std::move(*literal), std::move(*content), {}, {}});
  } else if (name == "Precompiled") {
    const json& charsmap = member(description, "precompiled_charsmap");
    // A missing or null table selects the built-in default rule, while a text must decode to a
    // valid table.
    if (charsmap.is_null()) {
      steps.push_back({NormalizerKind::SentencePieceDefault, {}, {}, {}, {}});
    } else if (!charsmap.is_string()) {
      return bad_member("precompiled_charsmap", "a text or null");
    } else {
      Result<NormalizerStep> table = parse_charsmap(charsmap.get_ref<const std::string&>());
      if (!table) return Error{table.error()};
      steps.push_back(std::move(*table));
    }
  } else {
    return unsupported("normalizer", type);
  }
  return {};
}

Status parse_pre_tokenizer(const json& description, std::vector<PreTokenizerStep>& steps) {
  if (description.is_null()) return {};
  const json& type = member(description, "type");
  if (!type.is_string()) return unsupported("pre-tokenizer", type);
  const std::string& name = type.get_ref<const std::string&>();
  if (name == "Sequence") {
    const json& inner = member(description, "pretokenizers");
    if (!inner.is_array()) return bad_member("pretokenizers", "a list");
    for (const json& step : inner) {
      if (Status parsed = parse_pre_tokenizer(step, steps); !parsed) return parsed;
    }
  } else if (name == "WhitespaceSplit") {
    // The values after the kind are fillers: whitespace_split is given the piece alone and does
    // not see the step.
    steps.push_back({PreTokenizerKind::WhitespaceSplit, {}, PrependScheme::Always, true});
  } else if (name == "Metaspace") {
    Result<PrependScheme> prepend = parse_prepend(description);
    if (!prepend) return Error{prepend.error()};
    // The default replacement is the three UTF-8 bytes of U+2581, the mark that stands for a space
    // inside pieces.
    steps.push_back({PreTokenizerKind::Metaspace,
                     description.value("replacement", std::string("\xe2\x96\x81")), *prepend,
                     description.value("split", true)});
  } else {
    return unsupported("pre-tokenizer", type);
  }
  return {};
}

Status parse_model(const json& model, Tokenizer& tokenizer) {
  if (!model.is_object()) return Error{"The model in tokenizer.json is not an object"};
  const json& type = member(model, "type");
  // A model without a `type` is taken as Unigram; any other name is refused.
  if (!type.is_null() && type != "Unigram") return unsupported("model", type);
  if (model.value("byte_fallback", false)) return Error{"Unsupported Unigram byte_fallback"};
  const json& vocab = member(model, "vocab");
  if (!vocab.is_array()) return bad_member("vocab", "a list");
  for (const json& entry : vocab) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      return bad_member("vocab", "a list of [piece, score] pairs");
    }
    std::string piece = entry[0].get<std::string>();
    // An id is the position in the list, so pieces and scores must grow together, one entry each
    // per pair.
    const auto id = static_cast<uint32_t>(tokenizer.pieces.size());
    // Measured in bytes. unigram_encode uses it as the bound on how far ahead it looks for a
    // piece.
    tokenizer.longest_piece = std::max(tokenizer.longest_piece, piece.size());
    tokenizer.piece_ids.emplace(piece, id);
    tokenizer.pieces.push_back(std::move(piece));
    tokenizer.scores.push_back(entry[1].get<double>());
  }
  // Has to come before the minimum below, since min_element of an empty list returns the end,
  // which must not be dereferenced.
  if (tokenizer.pieces.empty()) return Error{"The Unigram vocabulary in tokenizer.json is empty"};
  const json& unk = member(model, "unk_id");
  if (!unk.is_null()) {
    Result<uint32_t> id = read_id(unk, "unk_id");
    if (!id) return Error{id.error()};
    if (*id >= tokenizer.pieces.size()) return Error{"unk_id is outside the Unigram vocabulary"};
    tokenizer.unk_id = *id;
  }
  // Kept below the lowest score so that an unknown character costs more than any single piece:
  // with a lowest score of -12 it is -22.
  tokenizer.unk_score =
      *std::min_element(tokenizer.scores.begin(), tokenizer.scores.end()) - UNK_PENALTY;
  return {};
}

// Only the template for a single text is read. It must hold the sequence exactly once: the ids of
// special tokens before it become the prefix, those after it the suffix, and tokenizer_encode puts
// them around its result.
Status parse_post_processor(const json& description, Tokenizer& tokenizer) {
  if (description.is_null()) return {};
  const json& type = member(description, "type");
  if (type != "TemplateProcessing") return unsupported("post-processor", type);
  const json& single = member(description, "single");
  if (!single.is_array()) return bad_member("single", "a list");
  bool sequence_seen = false;
  for (const json& item : single) {
    if (item.contains("Sequence")) {
      if (sequence_seen) return Error{"The single template in tokenizer.json repeats its sequence"};
      sequence_seen = true;
      continue;
    }
    Result<std::string> name = read_text(member(item, "SpecialToken"), "id");
    if (!name) return Error{name.error()};
    const json& special = member(member(description, "special_tokens"), *name);
    const json& special_ids = member(special, "ids");
    if (!special_ids.is_array()) {
      return Error{"A token of the single template in tokenizer.json has no `ids` list"};
    }
    // One special token may stand for several ids; they are appended in their listed order.
    auto& ids = sequence_seen ? tokenizer.suffix_ids : tokenizer.prefix_ids;
    for (const json& id : special_ids) {
      Result<uint32_t> read = read_id(id, "ids");
      if (!read) return Error{read.error()};
      ids.push_back(*read);
    }
  }
  if (!sequence_seen) return Error{"The single template in tokenizer.json has no sequence"};
  return {};
}

Status parse_decoder(const json& description, Tokenizer& tokenizer) {
  if (description.is_null()) return {};
  const json& type = member(description, "type");
  if (type != "Metaspace") return unsupported("decoder", type);
  Result<PrependScheme> prepend = parse_prepend(description);
  if (!prepend) return Error{prepend.error()};
  tokenizer.decoder =
      MetaspaceDecoder{description.value("replacement", std::string("\xe2\x96\x81")), *prepend};
  return {};
}

// An entry without `normalized` is matched against the raw text, and one without `special` is kept
// when decoding.
Status parse_added_tokens(const json& tokens, Tokenizer& tokenizer) {
  if (tokens.is_null()) return {};
  if (!tokens.is_array()) return bad_member("added_tokens", "a list");
  for (const json& token : tokens) {
    Result<std::string> content = read_text(token, "content");
    if (!content) return Error{content.error()};
    Result<uint32_t> id = read_id(member(token, "id"), "id");
    if (!id) return Error{id.error()};
    tokenizer.added_tokens.push_back({std::move(*content), *id, token.value("special", false),
                                      token.value("normalized", false)});
  }
  return {};
}

Result<Tokenizer> parse_tokenizer(const json& description) {
  if (!description.is_object()) return Error{"tokenizer.json is not a JSON object"};
  if (!description.contains("model")) return Error{"tokenizer.json has no model"};
  Tokenizer tokenizer;
  // The braced list runs all six parsers, in this order, before the loop looks at a result, and
  // the first error in the list is the one returned. An exception from one of them skips the loop
  // and goes straight to tokenizer_from_bytes.
  for (Status parsed :
       {parse_added_tokens(member(description, "added_tokens"), tokenizer),
        parse_normalizer(member(description, "normalizer"), tokenizer.normalizer),
        parse_pre_tokenizer(member(description, "pre_tokenizer"), tokenizer.pre_tokenizer),
        parse_model(member(description, "model"), tokenizer),
        parse_post_processor(member(description, "post_processor"), tokenizer),
        parse_decoder(member(description, "decoder"), tokenizer)}) {
    if (!parsed) return Error{parsed.error()};
  }
  return tokenizer;
}

// The JSON reader's error without the input it quotes, which may be long.
std::string reader_error(const json::exception& failure) {
  constexpr std::string_view OVERFLOW_TEXT = "number overflow parsing";
  std::string text = failure.what();
  // Cuts a syntax error before the part that repeats the last text read. The overflow message has
  // no such part but ends with the number itself, so it is cut right after its fixed words.
  if (size_t at = text.find("; last read"); at != std::string::npos) text.erase(at);
  if (size_t at = text.find(OVERFLOW_TEXT); at != std::string::npos) {
    text.erase(at + OVERFLOW_TEXT.size());
  }
  return text;
}

// ---- normalizing -----------------------------------------------------------------------------

Result<std::string> utf8proc_normalize(std::string_view text, int options) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                   static_cast<utf8proc_option_t>(options | UTF8PROC_STABLE));
  // A negative length is an error code, for example for invalid UTF-8. Otherwise the buffer was
  // allocated with malloc and is the caller's, hence the owner with std::free below.
  if (length < 0) return Error{utf8proc_errmsg(length)};
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<size_t>(length));
}

// Goes from left to right and continues after each match, so inserted content is not searched
// again: replacing "aa" by "a" in "aaaa" gives "aa".
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view content) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(pattern, from)) != std::string_view::npos;) {
    out.append(text.substr(from, at - from)).append(content);
    from = at + pattern.size();
  }
  out.append(text.substr(from));
  return out;
}

// SentencePiece's default rule when a description has no table, nmt_nfkc, as the reference
// tokenizer library applies it: its Nmt step drops some controls and turns some characters
// into spaces, every other character is kept; then NFKC.
bool nmt_drops(char32_t c) {
  return (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F ||
         c == 0x8F || c == 0x9F;
}

bool nmt_spaces(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 ||
         (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF ||
         c == 0xFFFD;
}

// Maps character by character and normalizes the result once at the end. For example, "a", a tab,
// "b" and the control 0x07 become "a b": the tab turns into a space and the control is dropped.
Result<std::string> sentence_piece_default(std::string_view text) {
  std::string mapped;
  for (size_t offset = 0; offset < text.size();) {
    const CodePoint c = code_point_at(text, offset);
    // An invalid byte reads as U+FFFD of length 1; it is kept for NFKC to refuse.
    const bool valid = c.value != 0xFFFD || c.length == 3;
    if (valid && nmt_spaces(c.value)) {
      mapped += ' ';
    } else if (!nmt_drops(c.value)) {
      mapped.append(text.substr(offset, c.length));
    }
    offset += c.length;
  }
  return utf8proc_normalize(mapped, UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
}

// The replacement of the shortest key that begins the bytes, as SentencePiece's tables are
// read; none when no key does or the table is damaged there.
std::optional<std::string_view> charsmap_lookup(const NormalizerStep& table, std::string_view key) {
  // The upper bits of a unit hold the distance to its children, shifted left by a further 8 when
  // bit 9 is set: 0x400 gives 1, and 0x600 gives 1 << 8 = 256.
  auto offset = [](uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); };
  const std::vector<uint32_t>& units = table.trie;
  size_t position = offset(units[0]);
  for (unsigned char c : key) {
    position ^= c;
    // Positions come from the table's own data, so each one is tested before it is used as an
    // index.
    if (position >= units.size()) return std::nullopt;
    const uint32_t unit = units[position];
    // The low eight bits must be the byte just followed. The top bit marks a unit that holds a
    // value, so including it in the mask keeps such a unit from passing as a byte.
    if ((unit & (0x80000000u | 0xFFu)) != c) return std::nullopt;
    position ^= offset(unit);
    if (position >= units.size()) return std::nullopt;
    // Bit 8 says that a key ends here; the unit reached then holds where its replacement starts.
    // Returning at once is what makes the shortest key win.
    if ((unit >> 8) & 1) {
      const size_t start = units[position] & 0x7FFFFFFFu;
      if (start >= table.replacements.size()) return std::nullopt;
      const size_t end = table.replacements.find('\0', start);
      // The view points into the table and is valid only as long as the table is. It may be empty,
      // which removes the character, whereas no result leaves it unchanged.
      return std::string_view(table.replacements)
          .substr(start, (end == std::string::npos ? table.replacements.size() : end) - start);
    }
  }
  return std::nullopt;
}

// Grapheme by grapheme: a short grapheme is looked up whole, else each of its characters, the
// way the tokenizers that these tables come from apply them.
std::string precompiled_normalize(const NormalizerStep& table, std::string_view text) {
  std::string out;
  auto replace_characters = [&](std::string_view grapheme) {
    for (size_t at = 0; at < grapheme.size();) {
      const std::string_view character = grapheme.substr(at, code_point_at(grapheme, at).length);
      out.append(charsmap_lookup(table, character).value_or(character));
      at += character.size();
    }
  };
  // Counted in bytes, so graphemes of up to five bytes are looked up whole.
  constexpr size_t SHORT_GRAPHEME = 6;
  size_t start = 0;
  utf8proc_int32_t state = 0;
  for (size_t at = 0; at < text.size();) {
    const CodePoint current = code_point_at(text, at);
    const size_t next = at + current.length;
    // The test for the end of the text comes first because there is no next character to read
    // there. The state carries the break rules from one pair of characters to the next and has to
    // live across the loop.
    const bool ends = next >= text.size() ||
                      utf8proc_grapheme_break_stateful(
                          static_cast<utf8proc_int32_t>(current.value),
                          static_cast<utf8proc_int32_t>(code_point_at(text, next).value), &state);
    at = next;
    if (!ends) continue;
    const std::string_view grapheme = text.substr(start, at - start);
    std::optional<std::string_view> whole;
    if (grapheme.size() < SHORT_GRAPHEME) whole = charsmap_lookup(table, grapheme);
    // A key that covers only the beginning of the grapheme counts as a match too, and its
    // replacement then stands for the whole grapheme.
    if (whole) {
      out.append(*whole);
    } else {
      replace_characters(grapheme);
    }
    start = at;
  }
  return out;
}

// Whether the step's output still begins with what the input's first character became. The
// reference library tells this by its offsets, and Metaspace's scheme "first" depends on it.
bool keeps_start(const NormalizerStep& step, std::string_view text) {
  if (text.empty()) return true;
  switch (step.kind) {
    case NormalizerKind::Replace:
      // The reference aligns a replacement with the last character it replaces.
      return !text.starts_with(step.pattern) ||
             (!step.content.empty() &&
              code_point_at(step.pattern, 0).length == step.pattern.size());
    case NormalizerKind::SentencePieceDefault:
      return !nmt_drops(code_point_at(text, 0).value);
    case NormalizerKind::Precompiled:  // even when the table removes the first characters
    case NormalizerKind::Nfc:
    case NormalizerKind::Nfd:
    case NormalizerKind::Nfkc:
    case NormalizerKind::Nfkd:
      return true;
  }
  return true;
}

// The normalized text; `at_origin` stays true only while every step keeps the text's start.
Result<std::string> normalize(const Tokenizer& tokenizer, std::string_view text, bool& at_origin) {
  std::string current(text);
  for (const NormalizerStep& step : tokenizer.normalizer) {
    // Has to run before the step, as it judges the step's input. Once the flag is false it stays
    // so for the remaining steps.
    at_origin = at_origin && keeps_start(step, current);
    Result<std::string> next = [&]() -> Result<std::string> {
      switch (step.kind) {
        case NormalizerKind::Nfc:
          return utf8proc_normalize(current, UTF8PROC_COMPOSE);
        case NormalizerKind::Nfd:
          return utf8proc_normalize(current, UTF8PROC_DECOMPOSE);
        case NormalizerKind::Nfkc:
          return utf8proc_normalize(current, UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
        case NormalizerKind::Nfkd:
          return utf8proc_normalize(current, UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
        case NormalizerKind::Replace:
          return replace_all(current, step.pattern, step.content);
        case NormalizerKind::Precompiled:
          return precompiled_normalize(step, current);
        case NormalizerKind::SentencePieceDefault:
          return sentence_piece_default(current);
      }
      return Error{"Unknown normalizer"};
    }();
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

// ---- splitting -------------------------------------------------------------------------------

// A part of the text: either an added token's id or text still to be tokenized.
struct Segment {
  std::optional<uint32_t> added_id;
  std::string text;
  bool at_origin = false;  // begins at offset 0 of the text given to encode
};

// Cuts the text at the added tokens of the given kind, leftmost first, the longest at a place.
std::vector<Segment> split_added(const Tokenizer& tokenizer, std::string_view text, bool normalized,
                                 bool at_origin) {
  std::vector<Segment> segments;
  size_t plain_from = 0;
  auto flush = [&](size_t until) {
    if (until > plain_from) {
      segments.push_back({std::nullopt, std::string(text.substr(plain_from, until - plain_from)),
                          at_origin && plain_from == 0});
    }
  };
  for (size_t at = 0; at < text.size();) {
    const AddedToken* match = nullptr;
    for (const AddedToken& token : tokenizer.added_tokens) {
      // An empty token would match everywhere without moving the position on, so it is passed
      // over.
      if (token.normalized != normalized || token.content.empty()) continue;
      if (text.substr(at).starts_with(token.content) &&
          (!match || token.content.size() > match->content.size())) {
        match = &token;
      }
    }
    if (!match) {
      ++at;
      continue;
    }
    flush(at);
    segments.push_back({match->id, {}, false});
    at += match->content.size();
    plain_from = at;
  }
  flush(text.size());
  return segments;
}

// A pre-token, and whether it begins at offset 0 of the text given to encode.
struct Piece {
  std::string text;
  bool at_origin = false;
};

// Drops the white space. "a b" at the origin gives "a", still at the origin, and "b", which is
// not; in " a" the word has lost the origin as well.
std::vector<Piece> whitespace_split(const Piece& piece) {
  std::vector<Piece> words;
  std::string word;
  bool word_at_origin = piece.at_origin;
  for (size_t offset = 0; offset < piece.text.size();) {
    CodePoint c = code_point_at(piece.text, offset);
    if (is_white_space(c.value)) {
      if (!word.empty()) words.push_back({std::move(word), word_at_origin});
      // A string that has been moved from has unspecified content, so it is cleared before the
      // next word is collected.
      word.clear();
      word_at_origin = false;
    } else {
      word.append(piece.text, offset, c.length);
    }
    offset += c.length;
  }
  if (!word.empty()) words.push_back({std::move(word), word_at_origin});
  return words;
}

// Turns spaces into the mark and cuts before each mark. With the scheme "always", "a b" becomes
// "▁a▁b" and then the pieces "▁a" and "▁b". Only the plain space is replaced here, not other white
// space.
std::vector<Piece> metaspace_split(const PreTokenizerStep& step, const Piece& piece) {
  std::string replaced = replace_all(piece.text, " ", step.replacement);
  // "first" means the start of the text given to encode, as the reference library has it: not
  // a word after leading spaces, a control character it dropped or an added token.
  const bool prepend = step.prepend == PrependScheme::Always ||
                       (step.prepend == PrependScheme::First && piece.at_origin);
  // A text that already begins with the mark gets no second one, so " a" and "a" both end as "▁a".
  if (prepend && !replaced.starts_with(step.replacement)) replaced.insert(0, step.replacement);
  if (!step.split) return {{replaced, piece.at_origin}};
  // Each replacement begins a new piece.
  std::vector<Piece> pieces;
  size_t from = 0;
  // The search starts one byte further on, so that the mark which begins the current piece is not
  // found again. Two marks in a row give a piece that is just the first mark.
  for (size_t at; (at = replaced.find(step.replacement, from + 1)) != std::string::npos;) {
    pieces.push_back({replaced.substr(from, at - from), piece.at_origin && from == 0});
    from = at;
  }
  pieces.push_back({replaced.substr(from), piece.at_origin && from == 0});
  std::erase_if(pieces, [](const Piece& p) { return p.text.empty(); });
  return pieces;
}

// Each step splits every piece the step before it left, keeping their order. Without pre-tokenizer
// steps the text stays one piece.
std::vector<Piece> pre_tokenize(const Tokenizer& tokenizer, Piece text) {
  std::vector<Piece> pieces{std::move(text)};
  for (const PreTokenizerStep& step : tokenizer.pre_tokenizer) {
    std::vector<Piece> next;
    for (const Piece& piece : pieces) {
      // Any kind other than WhitespaceSplit is handled as Metaspace, so a new kind needs a branch
      // of its own here.
      std::vector<Piece> parts = step.kind == PreTokenizerKind::WhitespaceSplit
                                     ? whitespace_split(piece)
                                     : metaspace_split(step, piece);
      next.insert(next.end(), std::make_move_iterator(parts.begin()),
                  std::make_move_iterator(parts.end()));
    }
    pieces = std::move(next);
  }
  return pieces;
}

// ---- the Unigram model -----------------------------------------------------------------------

struct Lattice {
  double score = -std::numeric_limits<double>::infinity();
  size_t start = 0;
  std::optional<uint32_t> id;  // none: an unknown character
  bool reached = false;
};

// The best-scoring cut of one piece into vocabulary pieces, unknown runs fused.
Status unigram_encode(const Tokenizer& tokenizer, std::string_view piece,
                      std::vector<uint32_t>& ids) {
  // Indexed by byte offset, with one more entry for the end. With scores a = -1, b = -1 and ab =
  // -3, "ab" first reaches offset 2 with -3, then through "a" and "b" with -2, which wins.
  std::vector<Lattice> best(piece.size() + 1);
  best[0].score = 0;
  best[0].reached = true;
  auto offer = [&](size_t from, size_t to, double score, std::optional<uint32_t> id) {
    // On equal scores the earlier offer stays. Starts are tried from left to right, so that is the
    // cut whose last part is longer.
    if (!best[to].reached || score > best[to].score) best[to] = {score, from, id, true};
  };
  for (size_t from = 0; from < piece.size();) {
    const size_t char_length = code_point_at(piece, from).length;
    if (best[from].reached) {
      bool single_char_piece = false;
      const size_t limit = std::min(piece.size(), from + tokenizer.longest_piece);
      for (size_t to = from + 1; to <= limit; ++to) {
        // Bytes of the form 10xxxxxx continue a character; ending a piece before one would cut the
        // character in two.
        if (to < piece.size() && (static_cast<unsigned char>(piece[to]) & 0xC0) == 0x80) continue;
        auto found = tokenizer.piece_ids.find(std::string(piece.substr(from, to - from)));
        if (found == tokenizer.piece_ids.end()) continue;
        single_char_piece |= to - from == char_length;
        offer(from, to, best[from].score + tokenizer.scores[found->second], found->second);
      }
      // When no vocabulary piece is exactly this one character, it is offered as unknown. So the
      // next character's offset can always be reached, and with it the end of the piece.
      if (!single_char_piece) {
        offer(from, from + char_length, best[from].score + tokenizer.unk_score, std::nullopt);
      }
    }
    from += char_length;
  }
  std::vector<std::optional<uint32_t>> path;
  // Follows the stored starts back from the end, which gives the parts in reverse order. An empty
  // piece has no parts and adds no ids.
  for (size_t at = piece.size(); at > 0; at = best[at].start) path.push_back(best[at].id);
  std::reverse(path.begin(), path.end());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i]) {
      ids.push_back(*path[i]);
      continue;
    }
    if (!tokenizer.unk_id) return Error{"Encountered an unknown token but `unk_id` is missing"};
    // Only the first of neighbouring unknown characters adds an id, so three in a row give one.
    // The fusing ends with the piece: a run in the next piece adds its own.
    if (i == 0 || path[i - 1]) ids.push_back(*tokenizer.unk_id);
  }
  return {};
}

}  // namespace

Result<json> parse_description(std::string_view text) {
  bool too_deep = false;
  const json::parser_callback_t bound = [&](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    // A refused value is discarded with everything inside it, which is then never built.
    if (opens && depth >= MAX_NESTING) too_deep = true;
    return !too_deep;
  };
  try {
    json description = json::parse(text, bound);
    // The reader still goes through the rest of the text after a refusal, so a syntax error
    // further on is reported instead of the depth.
    if (too_deep) {
      return Error{"tokenizer.json nests deeper than " + std::to_string(MAX_NESTING) + " levels"};
    }
    return description;
  } catch (const json::exception& failure) {
    return Error{reader_error(failure)};
  }
}

Result<Tokenizer> tokenizer_from_bytes(std::string_view text) {
  Result<json> description = parse_description(text);
  if (!description) return Error{description.error()};
  // The parsers return errors for what they check themselves; this catches the exceptions of the
  // JSON library for members of the wrong type, such as a `split` that is not a boolean.
  try {
    return parse_tokenizer(*description);
  } catch (const json::exception& failure) {
    return Error{reader_error(failure)};
  }
}

Result<std::string> read_description(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error{"Failed to read `" + path.string() + "`: " + std::strerror(errno)};
  std::ostringstream bytes;
  // An empty file gives an empty text here, which the JSON reader then refuses.
  bytes << file.rdbuf();
  if (file.bad()) return Error{"Failed to read `" + path.string() + "`"};
  return bytes.str();
}

Result<Tokenizer> tokenizer_from_file(const std::filesystem::path& path) {
  Result<std::string> text = read_description(path);
  if (!text) return Error{text.error()};
  return tokenizer_from_bytes(*text);
}

// Added tokens are looked for twice: those not marked `normalized` in the raw text, the others in
// each normalized stretch between them. An error anywhere gives up the whole result, including ids
// already collected.
Result<std::vector<uint32_t>> tokenizer_encode(const Tokenizer& tokenizer, std::string_view text) {
  std::vector<uint32_t> ids = tokenizer.prefix_ids;
  for (const Segment& raw : split_added(tokenizer, text, false, true)) {
    if (raw.added_id) {
      ids.push_back(*raw.added_id);
      continue;
    }
    // A copy of the flag, because normalize may clear it when a step changes the beginning of the
    // text.
    bool at_origin = raw.at_origin;
    Result<std::string> normalized = normalize(tokenizer, raw.text, at_origin);
    if (!normalized) return Error{normalized.error()};
    for (const Segment& segment : split_added(tokenizer, *normalized, true, at_origin)) {
      if (segment.added_id) {
        ids.push_back(*segment.added_id);
        continue;
      }
      for (const Piece& piece : pre_tokenize(tokenizer, {segment.text, segment.at_origin})) {
        if (Status encoded = unigram_encode(tokenizer, piece.text, ids); !encoded) {
          return Error{encoded.error()};
        }
      }
    }
  }
  ids.insert(ids.end(), tokenizer.suffix_ids.begin(), tokenizer.suffix_ids.end());
  return ids;
}

Result<std::string> tokenizer_decode(const Tokenizer& tokenizer, const std::vector<uint32_t>& ids) {
  std::vector<std::string> tokens;
  for (uint32_t id : ids) {
    // Added tokens are looked up before the vocabulary, so their content is used when an id exists
    // in both. Special tokens are left out, and an id known to neither is skipped without an
    // error.
    auto added = std::find_if(tokenizer.added_tokens.begin(), tokenizer.added_tokens.end(),
                              [&](const AddedToken& token) { return token.id == id; });
    if (added != tokenizer.added_tokens.end()) {
      if (!added->special) tokens.push_back(added->content);
    } else if (id < tokenizer.pieces.size()) {
      tokens.push_back(tokenizer.pieces[id]);
    }
  }
  std::string text;
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Without a decoder the tokens are simply joined with single spaces.
    if (!tokenizer.decoder) {
      if (i > 0) text += ' ';
      text += tokens[i];
      continue;
    }
    // As the reference library does: every replacement of the first token goes, not only the
    // one that a prepend scheme put there.
    const bool first = i == 0 && tokenizer.decoder->prepend != PrependScheme::Never;
    text += replace_all(tokens[i], tokenizer.decoder->replacement, first ? "" : " ");
  }
  return text;
}
