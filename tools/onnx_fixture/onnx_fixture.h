// Tiny translation models in ONNX form for tests and benchmarks, since no real opus-mt model
// may be downloaded: a word-by-word dictionary. The encoder maps each source id to a row of
// scores (normally the one-hot of its target id); the decoder at step m emits the encoder's
// row at position m - 1, and the end row once past the source. The inputs, outputs and their
// shapes are those of a converted opus-mt model without a key/value cache.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

struct FixtureModel {
  std::vector<std::string> pieces;       // the vocabulary, id = index
  std::vector<std::vector<float>> rows;  // per source id, one score per output id
  std::vector<float> end_row;            // emitted once the decoder is past the source
  // Faults of a badly exported decoder: another name for its ids input, 2-D logits.
  std::string decoder_ids_input = "input_ids";
  bool flat_logits = false;
  // Faults of either graph: ids taken as 32-bit integers.
  bool encoder_ids_int32 = false;
  bool decoder_ids_int32 = false;
};

// Ids 0 "</s>", 1 "<unk>", the dictionary's pieces, then "<pad>" last. Each source piece scores
// its target piece, "</s>" and "<pad>" the end id 0, every other piece itself.
FixtureModel dictionary_fixture(const std::vector<std::pair<std::string, std::string>>& dictionary);

// "The train to London leaves tomorrow morning." word by word, with "▁London" translated as
// the given piece.
FixtureModel check_sentence_fixture(std::string_view london);

// Writes "tokenizer.json" (in the shape of a converted opus-mt model) and the two graphs.
Status write_fixture_model(const std::filesystem::path& folder, const FixtureModel& model);

// The tokenizer description of the model, as written.
std::string fixture_tokenizer_json(const FixtureModel& model);
