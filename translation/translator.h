// The translation engine: one encoder-decoder model of the opus-mt family (its tokenizer and
// an ONNX Runtime session each for the encoder and the decoder) and the translation of a text
// sentence by sentence with greedy decoding over the whole prefix at every step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "translation/onnx_runtime.h"
#include "translation/tokenizer.h"

constexpr const char* TOKENIZER_FILE = "tokenizer.json";
constexpr const char* ENCODER_FILE = "encoder_model_quantized.onnx";
constexpr const char* DECODER_FILE = "decoder_model_quantized.onnx";

constexpr int64_t DECODER_START_ID = 65000;
constexpr uint32_t EOS_ID = 0;

// One loaded model. Move-only, one owner; the runtime itself outlives every translator.
struct Translator {
  Tokenizer tokenizer;
  OnnxSession encoder;
  OnnxSession decoder;
};

// Loads the model in model_dir; the first call of the process also loads libonnxruntime.so
// from runtime_dir and creates the runtime's environment. Safe to call from several threads.
Result<Translator> translator_new(const std::filesystem::path& runtime_dir,
                                  const std::filesystem::path& model_dir);

// The translations of the text's sentences joined with single spaces.
Result<std::string> translate(Translator& translator, const std::string& text);

// The rules inside, exposed so that they can be checked without a model.

// Sentence pieces: each ends after a terminator (. ! ? 。 ！ ？) or at the end, trimmed of
// Unicode white space; empty pieces are dropped.
std::vector<std::string_view> split_sentences(std::string_view text);

// The most ids generated for a sentence of n token ids.
size_t max_steps(size_t n);

// The index of the greatest score among all but the last, by the IEEE total order; of equal
// scores the highest index. Needs at least two scores.
uint32_t choose_next_id(std::span<const float> scores);

// Whether two folder names name the same folder, component by component, without asking the
// file system: either separator, repeated and trailing separators make no difference.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The tokenizer description of a downloaded model made fit for its converted vocabulary: one
// NFKC normalizer and unk_id 1, as compact JSON.
Result<std::string> patch_tokenizer_description(std::string_view json);
