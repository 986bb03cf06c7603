// A tokenizer for the "tokenizer.json" descriptions of converted opus-mt models: added tokens,
// the Unicode and SentencePiece normalizers, whitespace and Metaspace pre-tokenization, the
// Unigram model, the template post-processor and the Metaspace decoder. Descriptions that use
// anything else are refused when loaded, so a model we cannot tokenize fails at set-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"

struct AddedToken {
  std::string content;
  uint32_t id = 0;
  bool special = false;
  bool normalized = false;  // matched in the normalized text instead of the raw one
};

enum class NormalizerKind { Nfc, Nfd, Nfkc, Nfkd, Replace, SentencePieceDefault, Precompiled };

struct NormalizerStep {
  NormalizerKind kind = NormalizerKind::Nfkc;
  std::string pattern;  // Replace only
  std::string content;  // Replace only
  // Precompiled only: SentencePiece's table, a double-array trie from byte strings to offsets
  // of NUL-terminated replacements.
  std::vector<uint32_t> trie;
  std::string replacements;
};

enum class PrependScheme { Always, First, Never };

enum class PreTokenizerKind { WhitespaceSplit, Metaspace };

struct PreTokenizerStep {
  PreTokenizerKind kind = PreTokenizerKind::WhitespaceSplit;
  std::string replacement;  // Metaspace only
  PrependScheme prepend = PrependScheme::Always;
  bool split = true;
};

struct MetaspaceDecoder {
  std::string replacement;
  PrependScheme prepend = PrependScheme::Always;
};

struct Tokenizer {
  std::vector<AddedToken> added_tokens;
  std::vector<NormalizerStep> normalizer;       // applied in order; empty: none
  std::vector<PreTokenizerStep> pre_tokenizer;  // applied in order; empty: the whole text
  // Unigram model: the piece of each id and its score.
  std::vector<std::string> pieces;
  std::vector<double> scores;
  std::unordered_map<std::string, uint32_t> piece_ids;
  size_t longest_piece = 0;  // in bytes
  std::optional<uint32_t> unk_id;
  double unk_score = 0;
  // Template of one sequence: ids before and after it.
  std::vector<uint32_t> prefix_ids;
  std::vector<uint32_t> suffix_ids;
  std::optional<MetaspaceDecoder> decoder;  // none: tokens joined with spaces
};

// The bytes of a description file.
Result<std::string> read_description(const std::filesystem::path& path);

// A description read as JSON with a bound on its nesting, so that a hostile one never becomes
// a value too deep to copy or print; the errors never quote the input.
Result<nlohmann::json> parse_description(std::string_view json);

Result<Tokenizer> tokenizer_from_bytes(std::string_view json);
Result<Tokenizer> tokenizer_from_file(const std::filesystem::path& path);

// The ids of the text with the template's special tokens added.
Result<std::vector<uint32_t>> tokenizer_encode(const Tokenizer& tokenizer, std::string_view text);

// The text of the ids, special tokens skipped; ids outside the vocabulary are skipped too.
Result<std::string> tokenizer_decode(const Tokenizer& tokenizer, const std::vector<uint32_t>& ids);
