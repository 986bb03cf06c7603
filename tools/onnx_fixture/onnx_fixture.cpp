/*
 * Builds a small translation model byte by byte, with no ONNX or protobuf library. A dictionary is
 * first turned into a vocabulary and rows of scores; the tokenizer description and the encoder and
 * decoder graphs are then all derived from that one FixtureModel. A piece's position is its token
 * id, its row in the encoder table and its column in the scores, so the three outputs agree only
 * while that order is kept. Messages are assembled from the inside out, and the finished files are
 * written last.
 */
#include "tools/onnx_fixture/onnx_fixture.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <variant>

#include "translation/translator.h"

namespace {

constexpr const char* META = "\xe2\x96\x81";  // "▁"
constexpr int64_t IR_VERSION = 8;
// The decoder uses the start attribute of Shape, which exists only from opset 15 on.
constexpr int64_t OPSET = 17;
// More end rows than the longest decoder prefix, so a slice of the padded states never runs
// short.
constexpr int64_t END_ROWS = 100;
// A Unigram tokenizer prefers the split with the highest total score. With one equal negative
// score for the ordinary pieces, a whole word at -1 beats two parts at -2.
constexpr float PIECE_SCORE = -1.0f;

// onnx.proto field numbers and enumerations.
enum : int { TENSOR_FLOAT = 1, TENSOR_INT32 = 6, TENSOR_INT64 = 7, ATTRIBUTE_INT = 2 };

// Protobuf wire format, fields written in number order.
class Proto {
 public:
  Proto& varint_field(int field, uint64_t value) {
    key(field, 0);
    varint(value);
    return *this;
  }
  // Strings, raw tensor data and nested messages share this form: key, length, then the bytes.
  Proto& bytes_field(int field, std::string_view value) {
    key(field, 2);
    varint(value.size());
    bytes_.append(value);
    return *this;
  }
  // Copies the bytes the inner message has so far, so it must be complete before it is added;
  // later changes to it do not reach the outer one.
  Proto& message_field(int field, const Proto& message) {
    return bytes_field(field, message.bytes_);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  void key(int field, int wire_type) { varint(static_cast<uint64_t>(field) << 3 | wire_type); }
  void varint(uint64_t value) {
    // Seven bits a byte, lowest first, with the high bit set while more follow. The key of field
    // 20 with wire type 0 is 20 << 3 = 160, written as A0 01. The loop body runs once even for
    // zero, which still needs its byte.
    do {
      const auto low = static_cast<char>(value & 0x7F);
      value >>= 7;
      bytes_ += static_cast<char>(low | (value ? 0x80 : 0));
    } while (value);
  }
  std::string bytes_;
};

using Dim = std::variant<int64_t, std::string>;

// Describes one graph input or output. A number fixes a dimension, while a string names one whose
// size is known only at run time; the same name in several places stands for the same size.
Proto value_info(const std::string& name, int element_type, const std::vector<Dim>& dims) {
  Proto shape;
  for (const Dim& dim : dims) {
    Proto dimension;
    if (const auto* size = std::get_if<int64_t>(&dim)) {
      dimension.varint_field(1, static_cast<uint64_t>(*size));
    } else {
      dimension.bytes_field(2, std::get<std::string>(dim));
    }
    shape.message_field(1, dimension);
  }
  Proto tensor_type;
  tensor_type.varint_field(1, element_type).message_field(2, shape);
  Proto type;
  type.message_field(1, tensor_type);
  Proto info;
  info.bytes_field(1, name).message_field(2, type);
  return info;
}

// The product of dims must equal the number of values, and T must be the C++ type of element_type,
// because the values are copied as raw bytes. ONNX defines that field as little-endian, so the
// host's layout must match.
template <class T>
Proto initializer(const std::string& name, int element_type, const std::vector<int64_t>& dims,
                  const std::vector<T>& values) {
  Proto tensor;
  for (int64_t dim : dims) tensor.varint_field(1, static_cast<uint64_t>(dim));
  std::string raw(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(raw.data(), values.data(), raw.size());
  tensor.varint_field(2, element_type).bytes_field(8, name).bytes_field(9, raw);
  return tensor;
}

Proto node(const std::string& op, const std::vector<std::string>& inputs,
           const std::vector<std::string>& outputs,
           const std::vector<std::pair<std::string, int64_t>>& int_attributes) {
  Proto proto;
  for (const std::string& input : inputs) proto.bytes_field(1, input);
  for (const std::string& output : outputs) proto.bytes_field(2, output);
  // The name is made from the first output, for example "Gather_last_hidden_state", so outputs
  // must not be empty.
  proto.bytes_field(3, op + "_" + outputs.front()).bytes_field(4, op);
  for (const auto& [name, value] : int_attributes) {
    Proto attribute;
    attribute.bytes_field(1, name)
        .varint_field(3, static_cast<uint64_t>(value))
        .varint_field(20, ATTRIBUTE_INT);
    proto.message_field(5, attribute);
  }
  return proto;
}

std::string model_bytes(const std::string& graph_name, const std::vector<Proto>& nodes,
                        const std::vector<Proto>& initializers, const std::vector<Proto>& inputs,
                        const std::vector<Proto>& outputs) {
  Proto graph;
  // ONNX expects nodes in an order where each one's inputs are already produced, so callers list
  // them in the order they run.
  for (const Proto& n : nodes) graph.message_field(1, n);
  graph.bytes_field(2, graph_name);
  for (const Proto& i : initializers) graph.message_field(5, i);
  for (const Proto& i : inputs) graph.message_field(11, i);
  for (const Proto& o : outputs) graph.message_field(12, o);
  Proto opset;
  opset.bytes_field(1, "").varint_field(2, OPSET);
  Proto model;
  model.varint_field(1, IR_VERSION)
      .bytes_field(2, "pendrel-onnx-fixture")
      .message_field(7, graph)
      .message_field(8, opset);
  return model.bytes();
}

std::string encoder_bytes(const FixtureModel& model) {
  // The rows are flattened into one table below, so each must have exactly as many scores as the
  // end row.
  const auto width = static_cast<int64_t>(model.end_row.size());
  std::vector<float> table;
  for (const auto& row : model.rows) table.insert(table.end(), row.begin(), row.end());
  const auto rows = static_cast<int64_t>(model.rows.size());
  // Gather replaces each id by its table row: ids of shape [1, n] give states of shape [1, n,
  // width]. The attention mask is declared so that it can be fed, but no node reads it.
  return model_bytes(
      "encoder", {node("Gather", {"table", "input_ids"}, {"last_hidden_state"}, {{"axis", 0}})},
      {initializer("table", TENSOR_FLOAT, {rows, width}, table)},
      {value_info("input_ids", model.encoder_ids_int32 ? TENSOR_INT32 : TENSOR_INT64,
                  {int64_t{1}, "encoder_sequence_length"}),
       value_info("attention_mask", TENSOR_INT64, {int64_t{1}, "encoder_sequence_length"})},
      {value_info("last_hidden_state", TENSOR_FLOAT,
                  {int64_t{1}, "encoder_sequence_length", width})});
}

// logits = (encoder states followed by end rows)[:, 0:m, :]; a second output, the prefix
// length, stands for the outputs that a run computes but never reads.
std::string decoder_bytes(const FixtureModel& model) {
  const auto width = static_cast<int64_t>(model.end_row.size());
  std::vector<float> end_rows;
  for (int64_t i = 0; i < END_ROWS; ++i) {
    end_rows.insert(end_rows.end(), model.end_row.begin(), model.end_row.end());
  }
  // The chosen name is used both for the declared input and for the Shape node; the two must stay
  // the same for the graph to connect.
  const std::string& ids = model.decoder_ids_input;
  const std::string sliced = model.flat_logits ? "sliced" : "logits";
  // Concat makes [1, n + 100, width], Shape reads the prefix length m from [1, m], and Slice keeps
  // positions 0 to m - 1 on axis 1. The check sentence has 8 pieces and an end token, so at m = 4
  // the last row belongs to the fourth piece, London, and at m = 9 to the end token.
  std::vector<Proto> nodes = {
      node("Concat", {"encoder_hidden_states", "end_rows"}, {"padded"}, {{"axis", 1}}),
      node("Shape", {ids}, {"prefix_length"}, {{"start", 1}}),
      node("Slice", {"padded", "zero", "prefix_length", "one"}, {sliced}, {})};
  std::vector<Dim> logits_shape = {int64_t{1}, "decoder_sequence_length", width};
  // Flatten must then be the node that produces "logits", which is why Slice writes to another
  // name in this case. Axis 2 merges the first two dimensions, so [1, m, width] becomes [m,
  // width].
  if (model.flat_logits) {
    nodes.push_back(node("Flatten", {sliced}, {"logits"}, {{"axis", 2}}));
    logits_shape = {"decoder_sequence_length", width};
  }
  return model_bytes(
      "decoder", nodes,
      {initializer("end_rows", TENSOR_FLOAT, {1, END_ROWS, width}, end_rows),
       initializer("zero", TENSOR_INT64, {1}, std::vector<int64_t>{0}),
       initializer("one", TENSOR_INT64, {1}, std::vector<int64_t>{1})},
      {value_info(ids, model.decoder_ids_int32 ? TENSOR_INT32 : TENSOR_INT64,
                  {int64_t{1}, "decoder_sequence_length"}),
       value_info("encoder_attention_mask", TENSOR_INT64, {int64_t{1}, "encoder_sequence_length"}),
       value_info("encoder_hidden_states", TENSOR_FLOAT,
                  {int64_t{1}, "encoder_sequence_length", width})},
      {value_info("logits", TENSOR_FLOAT, logits_shape),
       value_info("prefix_length", TENSOR_INT64, {int64_t{1}})});
}

Status write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the one test after it catches a failed open, write
  // or flush.
  out.close();
  if (!out) return Error{"cannot write " + path.string()};
  return {};
}

// The index must be below the width; it is not checked.
std::vector<float> one_hot(size_t width, size_t index) {
  std::vector<float> row(width, 0.0f);
  row[index] = 1.0f;
  return row;
}

}  // namespace

FixtureModel dictionary_fixture(
    const std::vector<std::pair<std::string, std::string>>& dictionary) {
  FixtureModel model;
  // The tokenizer description names ids 0 and 1 outright for the end and unknown tokens, so these
  // two must stay first.
  model.pieces = {"</s>", "<unk>"};
  // Returns the id a piece already has, or appends it. A piece used twice therefore shares one id,
  // as when "▁London" is translated as itself.
  auto id_of = [&](const std::string& piece) {
    for (size_t id = 0; id < model.pieces.size(); ++id) {
      if (model.pieces[id] == piece) return id;
    }
    model.pieces.push_back(piece);
    return model.pieces.size() - 1;
  };
  // Kept as ids for now, because a row's width is the size of the whole vocabulary, known only
  // once the last piece is in.
  std::vector<std::pair<size_t, size_t>> translations;
  for (const auto& [source, target] : dictionary) {
    const size_t source_id = id_of(source);
    translations.emplace_back(source_id, id_of(target));
  }
  model.pieces.push_back("<pad>");
  const size_t width = model.pieces.size();
  // The order matters: every piece first scores itself, then the first and last rows are turned to
  // the end id, then the dictionary's sources get their targets. If a source is listed twice, the
  // later entry wins.
  for (size_t id = 0; id < width; ++id) model.rows.push_back(one_hot(width, id));
  model.rows.front() = model.rows.back() = one_hot(width, EOS_ID);
  for (const auto& [source, target] : translations) model.rows[source] = one_hot(width, target);
  model.end_row = one_hot(width, EOS_ID);
  return model;
}

FixtureModel check_sentence_fixture(std::string_view london) {
  // Words carry the mark because the tokenizer puts it before each word split off at white space.
  // The full stop follows "morning" directly and so has none, and the Chinese targets have none so
  // that they are joined without spaces.
  auto word = [](const char* w) { return std::string(META) + w; };
  return dictionary_fixture({{word("The"), "这"},
                             {word("train"), "列车"},
                             {word("to"), "开往"},
                             {word("London"), std::string(london)},
                             {word("leaves"), "出发"},
                             {word("tomorrow"), "明天"},
                             {word("morning"), "早上"},
                             {".", "。"}});
}

std::string fixture_tokenizer_json(const FixtureModel& model) {
  using nlohmann::json;
  json vocab = json::array();
  json added = json::array();
  for (size_t id = 0; id < model.pieces.size(); ++id) {
    const std::string& piece = model.pieces[id];
    const bool special = piece == "</s>" || piece == "<unk>" || piece == "<pad>";
    // The tokenizer takes an entry's position in this list as its id, so the pieces must be added
    // in the order of the model's list.
    vocab.push_back({piece, special ? 0.0 : PIECE_SCORE});
    if (special) {
      added.push_back({{"id", id},
                       {"content", piece},
                       {"single_word", false},
                       {"lstrip", false},
                       {"rstrip", false},
                       {"normalized", false},
                       {"special", true}});
    }
  }
  // Used for both splitting and decoding, so the mark put before words on the way in is the one
  // turned back into a space on the way out. The prefix space gives the first word its mark too:
  // "The" becomes "▁The".
  const json metaspace = {{"type", "Metaspace"}, {"replacement", META}, {"add_prefix_space", true}};
  // The post-processor's template puts "</s>" with id 0 after the sentence. The encoder therefore
  // sees an end token as the last source position, and its row makes the decoder stop there.
  json description = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", nullptr}}},
      {"pre_tokenizer",
       {{"type", "Sequence"}, {"pretokenizers", {{{"type", "WhitespaceSplit"}}, metaspace}}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single",
         {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
          {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
        {"pair", json::array()},
        {"special_tokens", {{"</s>", {{"id", "</s>"}, {"ids", {0}}, {"tokens", {"</s>"}}}}}}}},
      {"decoder", metaspace},
      {"model", {{"type", "Unigram"}, {"unk_id", 1}, {"vocab", vocab}, {"byte_fallback", false}}}};
  return description.dump();
}

Status write_fixture_model(const std::filesystem::path& folder, const FixtureModel& model) {
  std::error_code error;
  // A folder that already exists is not an error here.
  std::filesystem::create_directories(folder, error);
  if (error) return Error{"cannot create " + folder.string() + ": " + error.message()};
  // All three contents are built before the first file is written. A failed write ends the loop
  // and leaves the files written before it in place.
  for (const auto& [name, bytes] : {std::pair{TOKENIZER_FILE, fixture_tokenizer_json(model)},
                                    std::pair{ENCODER_FILE, encoder_bytes(model)},
                                    std::pair{DECODER_FILE, decoder_bytes(model)}}) {
    if (Status written = write_file(folder / name, bytes); !written) return written;
  }
  return {};
}
