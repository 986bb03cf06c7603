/*
 * Translates text one sentence at a time with a pair of ONNX graphs. `translator_new` sets up the
 * runtime library, then loads the tokenizer and opens both sessions, refusing the model at the
 * first failure. `translate` cuts the text into sentences, and each one is tokenized, run once
 * through the encoder, and then extended token by token by repeated decoder runs. The generated
 * ids are turned back into text, trimmed and joined with single spaces.
 */
#include "translation/translator.h"

#include <algorithm>
#include <bit>
#include <nlohmann/json.hpp>

#include "core/unicode_text.h"

namespace {

// Together these bound the generated length: 5 input ids allow 3 * 5 + 8 = 23 steps, and from 30
// input ids on the bound stays at 88 + 8 = 96.
constexpr size_t STEPS_PER_TOKEN = 3;
constexpr size_t MAX_SCALED_STEPS = 88;
constexpr size_t EXTRA_STEPS = 8;

// Looks at a single code point without context, so "3.14" is cut into "3." and "14". The last
// three are the ideographic full stop and the fullwidth exclamation and question marks.
bool is_terminator(char32_t c) {
  return c == '.' || c == '!' || c == '?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}

// Maps a float's bits to an unsigned key whose order is the IEEE 754 total order.
uint32_t total_order_key(float value) {
  // Negative values have all bits inverted, so a larger magnitude gives a smaller key; the others
  // get the top bit set and land above every negative. -0.0 becomes 0x7FFFFFFF and +0.0 becomes
  // 0x80000000, so even the two zeros are ordered, and a NaN has a definite place too.
  const auto bits = std::bit_cast<uint32_t>(value);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// Works on the spelling alone and never touches the disk. "/a//b/" gives "/", "a", "b"; "." and
// ".." are kept as ordinary components and links are not resolved.
std::vector<std::string> folder_components(const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  std::vector<std::string> components;
  // An absolute name differs from a relative one with the same components.
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) components.emplace_back("/");
  size_t from = 0;
  // When `to` reaches the end, `from` becomes size + 1, which ends the loop; a trailing separator
  // or an empty name adds nothing.
  while (from <= text.size()) {
    size_t to = text.find_first_of("/\\", from);
    if (to == std::string::npos) to = text.size();
    if (to > from) components.push_back(text.substr(from, to - from));
    from = to + 1;
  }
  return components;
}

// The description is used as it stands when the model lies in the runtime folder; otherwise it is
// patched in memory and the file stays untouched.
Result<Tokenizer> load_tokenizer(const std::filesystem::path& runtime_dir,
                                 const std::filesystem::path& model_dir) {
  const std::filesystem::path path = model_dir / TOKENIZER_FILE;
  if (same_folder(runtime_dir, model_dir)) return tokenizer_from_file(path);
  Result<std::string> text = read_description(path);
  if (!text) return Error{text.error()};
  Result<std::string> patched = patch_tokenizer_description(*text);
  if (!patched) return Error{patched.error()};
  return tokenizer_from_bytes(*patched);
}

// Translation feeds token ids as 64-bit integers; a graph exported with another type would
// fail only at its first run.
Status check_ids_input(const OnnxSession& session, const char* file_name) {
  // A graph without an input of this name passes the check.
  for (const OnnxPort& input : session.inputs()) {
    if (input.name == "input_ids" && input.element_type != ONNX_ELEMENT_INT64) {
      return Error{std::string("The input `input_ids` of ") + file_name +
                   " is not a tensor of 64-bit integers"};
    }
  }
  return {};
}

// The generated ids of one sentence, without the start id and without the end id.
Result<std::vector<uint32_t>> greedy_decode(const Translator& translator,
                                            const OrtValue* encoder_output,
                                            const OrtValue* attention_mask, size_t n) {
  std::vector<int64_t> ids{DECODER_START_ID};
  const size_t limit = max_steps(n);
  while (true) {
    // The whole sequence so far is fed again on each turn, since no state is carried between runs,
    // so `m` grows by one per step.
    const auto m = static_cast<int64_t>(ids.size());
    Result<Int64Tensor> input = int64_tensor(ids, {1, m});
    if (!input) return Error{input.error()};
    const NamedInput inputs[] = {{"input_ids", input->value.get()},
                                 {"encoder_attention_mask", attention_mask},
                                 {"encoder_hidden_states", encoder_output}};
    Result<std::vector<OnnxValue>> outputs = run_onnx_session(translator.decoder, inputs);
    if (!outputs) return Error{outputs.error()};
    if (outputs->empty()) return Error{"The decoder has no outputs"};
    Result<FloatTensorView> logits = float_tensor_view(outputs->front().get());
    if (!logits) return Error{logits.error()};
    if (logits->shape.size() < 3) {
      return Error{"The decoder's logits have fewer than three dimensions"};
    }
    const int64_t vocabulary = logits->shape[2];
    // `choose_next_id` reads the first score and leaves out the last, so a row needs at least two.
    if (vocabulary < 2) return Error{"empty logits"};
    const auto width = static_cast<size_t>(vocabulary);
    if (logits->data.size() < width) {
      return Error{"The decoder's logits hold fewer values than a row"};
    }
    // The final row holds the scores for the token after the newest id; earlier rows repeat
    // positions already decided.
    const uint32_t next = choose_next_id(logits->data.last(width));
    if (next == EOS_ID) break;
    ids.push_back(next);
    // The start id is not counted against the limit.
    if (ids.size() - 1 == limit) break;
  }
  return std::vector<uint32_t>(ids.begin() + 1, ids.end());
}

Result<std::string> translate_sentence(const Translator& translator, std::string_view sentence) {
  Result<std::vector<uint32_t>> ids = tokenizer_encode(translator.tokenizer, sentence);
  if (!ids) return Error{ids.error()};
  const size_t n = ids->size();
  const auto width = static_cast<int64_t>(n);
  // One sentence is run without padding, so every position is attended to. The decoder gets the
  // same mask.
  Result<Int64Tensor> mask = int64_tensor(std::vector<int64_t>(n, 1), {1, width});
  if (!mask) return Error{mask.error()};
  Result<Int64Tensor> input =
      int64_tensor(std::vector<int64_t>(ids->begin(), ids->end()), {1, width});
  if (!input) return Error{input.error()};
  const NamedInput inputs[] = {{"input_ids", input->value.get()},
                               {"attention_mask", mask->value.get()}};
  Result<std::vector<OnnxValue>> encoded = run_onnx_session(translator.encoder, inputs);
  if (!encoded) return Error{encoded.error()};
  if (encoded->empty()) return Error{"The encoder has no outputs"};
  // `encoded` and `mask` keep ownership; the decoding loop only borrows their tensors, so both
  // must outlive this call.
  Result<std::vector<uint32_t>> generated =
      greedy_decode(translator, encoded->front().get(), mask->value.get(), n);
  if (!generated) return Error{generated.error()};
  Result<std::string> text = tokenizer_decode(translator.tokenizer, *generated);
  if (!text) return text;
  return std::string(trim_white_space(*text));
}

}  // namespace

// The pieces are views, so the text must outlive them. Terminators stay with the piece they end,
// and a run of them yields extra pieces: "Wait.." gives "Wait." and ".".
std::vector<std::string_view> split_sentences(std::string_view text) {
  std::vector<std::string_view> pieces;
  auto keep = [&](size_t from, size_t to) {
    std::string_view piece = trim_white_space(text.substr(from, to - from));
    if (!piece.empty()) pieces.push_back(piece);
  };
  size_t from = 0;
  for (size_t offset = 0; offset < text.size();) {
    CodePoint c = code_point_at(text, offset);
    offset += c.length;
    if (is_terminator(c.value)) {
      keep(from, offset);
      from = offset;
    }
  }
  keep(from, text.size());
  return pieces;
}

size_t max_steps(size_t n) { return std::min(STEPS_PER_TOKEN * n, MAX_SCALED_STEPS) + EXTRA_STEPS; }

// The scores must not be empty. The last one is never considered, and a tie goes to the higher
// index: {1, 3, 3, 9} gives 2.
uint32_t choose_next_id(std::span<const float> scores) {
  uint32_t chosen = 0;
  uint32_t chosen_key = total_order_key(scores[0]);
  for (uint32_t i = 1; i + 1 < scores.size(); ++i) {
    const uint32_t key = total_order_key(scores[i]);
    if (key >= chosen_key) {
      chosen = i;
      chosen_key = key;
    }
  }
  return chosen;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return folder_components(a) == folder_components(b);
}

Result<std::string> patch_tokenizer_description(std::string_view json) {
  Result<nlohmann::json> parsed = parse_description(json);
  if (!parsed) return Error{parsed.error()};
  nlohmann::json& description = *parsed;
  try {
    if (!description.is_object()) return Error{"tokenizer.json is not a JSON object"};
    auto model = description.find("model");
    if (model == description.end() || !model->is_object()) {
      return Error{"The model in tokenizer.json is not an object"};
    }
    // `model` was found before this possible insertion; it stays valid because the default JSON
    // object is a `std::map`. An ordered JSON type would break that.
    description["normalizer"] = {{"type", "NFKC"}};
    (*model)["unk_id"] = 1;
    return description.dump();
  } catch (const nlohmann::json::exception& failure) {
    return Error{failure.what()};
  }
}

Result<Translator> translator_new(const std::filesystem::path& runtime_dir,
                                  const std::filesystem::path& model_dir) {
  const std::filesystem::path library = runtime_dir / ONNX_RUNTIME_LIBRARY;
  std::error_code error;
  // The overload with an error code reports a failed lookup through `error` instead of throwing.
  if (!std::filesystem::is_regular_file(library, error) || error) {
    return Error{"ONNX Runtime is missing"};
  }
  // Must come before any session is opened, as the sessions depend on the loaded library.
  if (Status ready = onnx_runtime_setup(library); !ready) return Error{ready.error()};
  Result<Tokenizer> tokenizer = load_tokenizer(runtime_dir, model_dir);
  if (!tokenizer) return Error{tokenizer.error()};
  Result<OnnxSession> encoder = open_onnx_session(model_dir, ENCODER_FILE);
  if (!encoder) return Error{encoder.error()};
  if (Status ids = check_ids_input(*encoder, ENCODER_FILE); !ids) return Error{ids.error()};
  Result<OnnxSession> decoder = open_onnx_session(model_dir, DECODER_FILE);
  if (!decoder) return Error{decoder.error()};
  if (Status ids = check_ids_input(*decoder, DECODER_FILE); !ids) return Error{ids.error()};
  return Translator{std::move(*tokenizer), std::move(*encoder), std::move(*decoder)};
}

// Text without sentences gives an empty string, and one failed sentence discards the translations
// before it.
Result<std::string> translate(Translator& translator, const std::string& text) {
  std::string joined;
  bool first = true;
  for (std::string_view sentence : split_sentences(text)) {
    Result<std::string> translated = translate_sentence(translator, sentence);
    if (!translated) return translated;
    // A flag rather than a test for empty `joined`, so a separator still follows a first sentence
    // whose translation is empty.
    if (!first) joined += ' ';
    joined += *translated;
    first = false;
  }
  return joined;
}
