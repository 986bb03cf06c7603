/*
 * Checks a whole Whisper model file in one pass, in file order: header, mel filters, vocabulary,
 * tensor records. The header governs the rest, since its numbers fix the filter size, the token
 * limit and the map of expected tensors. Each step leaves the shared Reader at the start of the
 * next part, so the steps cannot be reordered, and the first mismatch ends the check with an
 * Error. Tensor data is skipped, not loaded, so weight values are not examined.
 */
#include "recognition/model_file.h"

#include <array>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"

namespace {

constexpr int32_t QUANTISATION_VERSION_FACTOR = 1000;  // whisper.cpp's GGML_QNT_VERSION_FACTOR
constexpr int32_t MEL_FFT_BINS = 201;                  // of the 400-sample window
constexpr int32_t MAX_TENSOR_DIMS = 4;
constexpr int32_t MAX_TENSOR_NAME = 64;

struct Header {
  int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
      n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// Bounds that every released Whisper model (tiny to large-v3, distilled ones too) keeps.
struct Bound {
  const char* name;
  int32_t Header::*field;
  int32_t low, high;
};
// The lower bound of 1 on the head counts keeps the remainder tests in check_header from dividing
// by zero, and the upper bounds limit how many tensors are expected and how large they are. n_mels
// is missing because it allows two single values rather than a range, and ftype because
// weight_type checks it.
constexpr Bound HEADER_BOUNDS[] = {
    {"n_vocab", &Header::n_vocab, 51864, 51866},
    {"n_audio_ctx", &Header::n_audio_ctx, 1500, 1500},
    {"n_audio_state", &Header::n_audio_state, 1, 1280},
    {"n_audio_head", &Header::n_audio_head, 1, 20},
    {"n_audio_layer", &Header::n_audio_layer, 1, 32},
    {"n_text_ctx", &Header::n_text_ctx, 448, 448},
    {"n_text_state", &Header::n_text_state, 1, 1280},
    {"n_text_head", &Header::n_text_head, 1, 20},
    {"n_text_layer", &Header::n_text_layer, 1, 32},
};

// The weight type of each file type that whisper.cpp's quantiser writes.
bool weight_type(int32_t ftype, ggml_type& type) {
  static const std::map<int32_t, ggml_type> TYPES = {
      {0, GGML_TYPE_F32},   {1, GGML_TYPE_F16},   {2, GGML_TYPE_Q4_0},  {3, GGML_TYPE_Q4_1},
      {7, GGML_TYPE_Q8_0},  {8, GGML_TYPE_Q5_0},  {9, GGML_TYPE_Q5_1},  {10, GGML_TYPE_Q2_K},
      {11, GGML_TYPE_Q3_K}, {12, GGML_TYPE_Q4_K}, {13, GGML_TYPE_Q5_K}, {14, GGML_TYPE_Q6_K},
  };
  // Thousands hold the quantisation version and the rest the type: 2007 is version 2 with type 7,
  // Q8_0, and a plain 7 is version 0. A small negative such as -5 gives version 0 but the
  // remainder -5, which the map lacks.
  const int32_t version = ftype / QUANTISATION_VERSION_FACTOR;
  if (version < 0 || version > GGML_QNT_VERSION) return false;
  const auto found = TYPES.find(ftype % QUANTISATION_VERSION_FACTOR);
  if (found == TYPES.end()) return false;
  type = found->second;
  return true;
}

struct Expected {
  ggml_type type;
  // Sizes with the row length first; unused dimensions are 1, so whole arrays can be compared.
  std::array<int64_t, MAX_TENSOR_DIMS> ne;
  // Set when the tensor's record is met, to catch a second one of the same name.
  bool seen = false;
};

// Every tensor whisper.cpp creates for the header, with its type and shape.
std::map<std::string, Expected> expected_tensors(const Header& h, ggml_type wtype) {
  // The convolution weights stay F16 in quantised files, as their rows of 3 values could not fill
  // a quantised block.
  const ggml_type conv = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const int64_t n = h.n_audio_state;
  std::map<std::string, Expected> tensors;
  auto add = [&](const std::string& name, ggml_type type, int64_t ne0, int64_t ne1 = 1,
                 int64_t ne2 = 1) {
    tensors[name] = Expected{type, {ne0, ne1, ne2, 1}};
  };
  auto vector = [&](const std::string& name, int64_t ne0) { add(name, GGML_TYPE_F32, ne0); };
  auto attention = [&](const std::string& prefix) {
    for (const char* part : {"query", "key", "value", "out"}) {
      add(prefix + "." + part + ".weight", wtype, n, n);
      // The key projection is the one part of an attention without a bias.
      if (std::string(part) != "key") vector(prefix + "." + part + ".bias", n);
    }
  };
  // An encoder block adds 15 tensors and a decoder block, with its cross attention, 24. With the
  // 11 outside the blocks, a model of 4 and 4 layers has 4 * 15 + 4 * 24 + 11 = 167.
  auto block = [&](const std::string& prefix, bool cross) {
    vector(prefix + ".attn_ln.weight", n);
    vector(prefix + ".attn_ln.bias", n);
    attention(prefix + ".attn");
    if (cross) {
      vector(prefix + ".cross_attn_ln.weight", n);
      vector(prefix + ".cross_attn_ln.bias", n);
      attention(prefix + ".cross_attn");
    }
    vector(prefix + ".mlp_ln.weight", n);
    vector(prefix + ".mlp_ln.bias", n);
    add(prefix + ".mlp.0.weight", wtype, n, 4 * n);
    vector(prefix + ".mlp.0.bias", 4 * n);
    add(prefix + ".mlp.2.weight", wtype, 4 * n, n);
    vector(prefix + ".mlp.2.bias", n);
  };
  add("encoder.positional_embedding", GGML_TYPE_F32, n, h.n_audio_ctx);
  add("encoder.conv1.weight", conv, 3, h.n_mels, n);
  // The bias is 1 by n, not a plain vector of n; check_tensor compares shapes exactly and would
  // refuse the other form.
  add("encoder.conv1.bias", GGML_TYPE_F32, 1, n);
  add("encoder.conv2.weight", conv, 3, n, n);
  add("encoder.conv2.bias", GGML_TYPE_F32, 1, n);
  for (int32_t i = 0; i < h.n_audio_layer; ++i) block("encoder.blocks." + std::to_string(i), false);
  vector("encoder.ln_post.weight", n);
  vector("encoder.ln_post.bias", n);
  add("decoder.positional_embedding", GGML_TYPE_F32, n, h.n_text_ctx);
  add("decoder.token_embedding.weight", wtype, n, h.n_vocab);
  for (int32_t i = 0; i < h.n_text_layer; ++i) block("decoder.blocks." + std::to_string(i), true);
  vector("decoder.ln.weight", n);
  vector("decoder.ln.bias", n);
  return tensors;
}

// Reads little-endian numbers and skips data, never past the end of the file.
class Reader {
 public:
  static constexpr uint64_t SHORT_SKIP = 4096;

  Reader(std::istream& in, uint64_t size) : in_(in), size_(size) {}
  // Cannot wrap below zero, because at_ grows only by counts already compared with what remains.
  uint64_t remaining() const { return size_ - at_; }
  // The bytes land in the variable as they are, which gives the right number on a little-endian
  // host.
  bool i32(int32_t& v) { return bytes(&v, sizeof v); }
  bool u32(uint32_t& v) { return bytes(&v, sizeof v); }
  bool bytes(void* out, uint64_t count) {
    if (count > remaining()) return false;
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(count));
    at_ += count;
    return in_.good();
  }
  // Short skips (tokens) read through the stream's buffer: a seek would empty it every time.
  bool skip(uint64_t count) {
    // Needed before the seek, since seeking past the end of a file need not fail.
    if (count > remaining()) return false;
    // Advanced first, because the seek below goes to this absolute position.
    at_ += count;
    if (count <= SHORT_SKIP) return in_.ignore(static_cast<std::streamsize>(count)).good();
    return static_cast<bool>(in_.seekg(static_cast<std::streamoff>(at_)));
  }

 private:
  std::istream& in_;
  uint64_t size_;
  uint64_t at_ = 0;
};

Status check_header(Reader& r, Header& h, ggml_type& wtype) {
  uint32_t magic = 0;
  if (!r.u32(magic) || magic != GGML_FILE_MAGIC) return Error{"not a ggml model file"};
  // The order of this list is the order of the numbers in the file.
  for (int32_t* field :
       {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
        &h.n_text_ctx, &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels, &h.ftype}) {
    if (!r.i32(*field)) return Error{"the header is cut short"};
  }
  for (const Bound& b : HEADER_BOUNDS) {
    const int32_t v = h.*b.field;
    if (v < b.low || v > b.high) return Error{std::string(b.name) + " is out of range"};
  }
  if (h.n_mels != 80 && h.n_mels != 128) return Error{"n_mels is out of range"};
  // expected_tensors uses n_audio_state as the width of the decoder too, so the two must be equal.
  if (h.n_text_state != h.n_audio_state) return Error{"the encoder and decoder widths differ"};
  if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0) {
    return Error{"a head count does not divide the width"};
  }
  if (!weight_type(h.ftype, wtype)) return Error{"unknown ftype"};
  return {};
}

Status check_mel_filters(Reader& r, const Header& h) {
  int32_t n_mel = 0, n_fft = 0;
  if (!r.i32(n_mel) || !r.i32(n_fft)) return Error{"the mel filters are cut short"};
  if (n_mel != h.n_mels || n_fft != MEL_FFT_BINS) return Error{"wrong mel filter sizes"};
  // For 80 mel bands this skips 80 * 201 * 4 = 64320 bytes.
  if (!r.skip(uint64_t(n_mel) * uint64_t(n_fft) * sizeof(float))) {
    return Error{"the mel filters are cut short"};
  }
  return {};
}

// whisper.cpp looks the space up by its text when it suppresses blanks.
Status check_vocabulary(Reader& r, const Header& h) {
  int32_t count = 0;
  if (!r.i32(count)) return Error{"the vocabulary is cut short"};
  // Fewer tokens than n_vocab are accepted; the token embedding is still expected with n_vocab
  // rows.
  if (count < 0 || count > h.n_vocab) return Error{"more tokens than n_vocab"};
  bool space = false;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (!r.u32(length)) return Error{"the vocabulary is cut short"};
    // Only one-byte tokens can be the space, so only they are read. A token of length 0 takes the
    // other branch and passes.
    if (length == 1) {
      char c = 0;
      if (!r.bytes(&c, 1)) return Error{"the vocabulary is cut short"};
      space = space || c == ' ';
    } else if (!r.skip(length)) {
      return Error{"a token runs past the end of the file"};
    }
  }
  if (!space) return Error{"the vocabulary has no space"};
  return {};
}

Status check_tensor(Reader& r, std::map<std::string, Expected>& tensors) {
  int32_t n_dims = 0, length = 0, type = 0;
  if (!r.i32(n_dims) || !r.i32(length) || !r.i32(type)) return Error{"a tensor is cut short"};
  if (n_dims < 1 || n_dims > MAX_TENSOR_DIMS) return Error{"a tensor has too many dimensions"};
  if (length < 1 || length > MAX_TENSOR_NAME) return Error{"a tensor name is too long"};
  // The range test comes first, so that only a number within the enum is cast and passed to ggml;
  // a block size of 0 marks a number with no usable type.
  if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(ggml_type(type)) == 0) {
    return Error{"a tensor has an unknown type"};
  }
  // Dimensions that the record leaves out stay 1, so a one-dimensional record of n equals the
  // expected {n, 1, 1, 1}.
  std::array<int64_t, MAX_TENSOR_DIMS> ne{1, 1, 1, 1};
  for (int32_t i = 0; i < n_dims; ++i) {
    int32_t size = 0;
    if (!r.i32(size)) return Error{"a tensor is cut short"};
    // Taken unchecked, even if negative; the comparison with the expected shape below must
    // therefore come before the size is computed.
    ne[i] = size;
  }
  std::string name(static_cast<size_t>(length), '\0');
  if (!r.bytes(name.data(), name.size())) return Error{"a tensor is cut short"};
  // Looks up without inserting, because the caller's loop relies on the size of the map staying
  // the same.
  const auto found = tensors.find(name);
  if (found == tensors.end()) return Error{"unknown tensor " + name};
  Expected& expected = found->second;
  if (expected.seen) return Error{"tensor " + name + " is listed twice"};
  expected.seen = true;
  if (expected.type != type) return Error{"tensor " + name + " has the wrong type"};
  if (expected.ne != ne) return Error{"tensor " + name + " has the wrong shape"};
  const int64_t block = ggml_blck_size(expected.type);
  // Quantised rows are stored in whole blocks: a width of 384 fills blocks of 32 but not blocks of
  // 256.
  if (ne[0] % block != 0) return Error{"tensor " + name + " does not fill its blocks"};
  // Blocks per row times bytes per block times the number of rows. A 384 by 384 tensor in Q8_0,
  // with 34 bytes per block of 32 values, takes 12 * 34 * 384 = 156672 bytes.
  const uint64_t size = uint64_t(ne[0] / block) * ggml_type_size(expected.type) * uint64_t(ne[1]) *
                        uint64_t(ne[2]) * uint64_t(ne[3]);
  if (!r.skip(size)) return Error{"tensor " + name + " runs past the end of the file"};
  return {};
}

}  // namespace

Result<uint64_t> check_whisper_model(std::istream& file) {
  // The end position gives the size that bounds every later read, so the stream must be seekable.
  if (!file.seekg(0, std::ios::end)) return Error{"the file cannot be read"};
  const std::streamoff end = file.tellg();
  if (end < 0 || !file.seekg(0)) return Error{"the file cannot be read"};
  Reader r(file, static_cast<uint64_t>(end));

  Header h{};
  ggml_type wtype = GGML_TYPE_F16;
  if (auto header = check_header(r, h, wtype); !header) return Error{header.error()};
  if (auto filters = check_mel_filters(r, h); !filters) return Error{filters.error()};
  if (auto vocabulary = check_vocabulary(r, h); !vocabulary) return Error{vocabulary.error()};
  auto tensors = expected_tensors(h, wtype);
  // Reads as many records as there are expected tensors, in whatever order the file has them.
  // Unknown and repeated names fail, so when the loop completes, each expected tensor was found
  // exactly once.
  for (size_t i = 0; i < tensors.size(); ++i) {
    if (auto tensor = check_tensor(r, tensors); !tensor) return Error{tensor.error()};
  }
  // whisper.cpp reads records up to the end of the file.
  if (r.remaining() != 0) return Error{"bytes after the last tensor"};
  // The size of the checked file in bytes.
  return static_cast<uint64_t>(end);
}
