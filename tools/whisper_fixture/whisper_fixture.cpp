// Writes a multilingual Whisper model in ggml format for tests and benchmarks, since no real
// model may be downloaded.
//
//   whisper_fixture tiny OUTPUT NO_SPEECH_PROB [NO_SPEECH_PROB_ELSEWHERE]
//     Width 16, one layer each side, zero weights except the output path, so the audio plays no
//     part. The blocks pass each position's embedding through unchanged; the final layer norm
//     keeps only dimension 1 of it (weight 1, all other weights 0) and its bias selects
//     dimension 0 of the token embedding. Only <|startoftranscript|> has a dimension 1, so only
//     its row differs: there the no-speech token has the first probability, in every other row
//     the second (by default the same). FIXTURE_TEXT wins once the end token is suppressed as
//     blank, the end token after that. Tokens 0 to 255 are the single bytes, as in Whisper's
//     own vocabulary, so an initial prompt becomes tokens.
//   whisper_fixture damaged OUTPUT DAMAGE
//     The tiny model with one damage of the kind named (see DAMAGES).
//   whisper_fixture small-random OUTPUT
//     The real small model's dimensions with random weights: for timing only, it never stops
//     decoding by itself.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ggml.h"

namespace {

constexpr int32_t N_VOCAB = 51865;    // multilingual, 99 languages
constexpr int32_t TOKEN_SPACE = 220;  // " ", which blank suppression looks up by text
constexpr int32_t TOKEN_FIXTURE_TEXT = 1000;
constexpr int32_t TOKEN_EOT = 50257;
constexpr int32_t TOKEN_SOT = 50258;
constexpr int32_t TOKEN_NO_SPEECH = 50362;
constexpr int32_t BASE_VOCAB = 50257;  // ordinary tokens; the loader names the special ones
constexpr int32_t N_MELS = 80;
constexpr int32_t N_FFT_BINS = 201;
constexpr double LAYER_NORM_EPS = 1e-5;  // whisper.cpp's

// Leading and trailing white space (U+3000 included) that recognition must trim.
constexpr const char* FIXTURE_TEXT = " Hello \xe4\xbd\xa0\xe5\xa5\xbd\xe3\x80\x80";

constexpr float EOT_LOGIT = 17.0f;
constexpr float TEXT_LOGIT = 15.0f;

// Byte offsets in the file's header.
constexpr size_t AUDIO_HEAD_AT = 16, AUDIO_LAYER_AT = 20, TEXT_HEAD_AT = 32, FTYPE_AT = 44;
constexpr size_t FILTER_SIZES_AT = 48;
constexpr size_t VOCAB_AT = FILTER_SIZES_AT + 8 + N_MELS * N_FFT_BINS * sizeof(float);

struct Dimensions {
  int32_t n_audio_ctx = 1500;
  int32_t n_state = 16;
  int32_t n_head = 1;
  int32_t n_audio_layer = 1;
  int32_t n_text_ctx = 448;
  int32_t n_text_layer = 1;
};

// Fills each tensor; the default leaves it zero.
struct Filler {
  virtual ~Filler() = default;
  virtual void fill(const std::string& name, std::vector<float>& data, int64_t ne0) = 0;
};

class Writer {
 public:
  explicit Writer(std::ostream& out) : out_(out) {}
  bool ok() const { return out_.good(); }
  void i32(int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void bytes(const void* data, size_t size) {
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  // ne[0] is the innermost dimension; matrices are f16, vectors and embeddings of position f32.
  void tensor(const std::string& name, std::vector<int32_t> ne, bool f16, Filler& filler) {
    int64_t count = 1;
    for (int32_t n : ne) count *= n;
    std::vector<float> data(static_cast<size_t>(count), 0.0f);
    filler.fill(name, data, ne[0]);
    const auto renamed = renames.find(name);
    const std::string& written = renamed == renames.end() ? name : renamed->second;
    record_at[written] = static_cast<size_t>(out_.tellp());
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(written.size()));
    i32(f16 ? 1 : 0);
    for (int32_t n : ne) i32(n);
    bytes(written.data(), written.size());
    if (f16) {
      std::vector<ggml_fp16_t> halves(data.size());
      ggml_fp32_to_fp16_row(data.data(), halves.data(), static_cast<int64_t>(data.size()));
      bytes(halves.data(), halves.size() * sizeof(ggml_fp16_t));
    } else {
      bytes(data.data(), data.size() * sizeof(float));
    }
  }

  // Tensors written under another name.
  std::map<std::string, std::string> renames;
  // Where each tensor's record starts (the last one of a name).
  std::map<std::string, size_t> record_at;

 private:
  std::ostream& out_;
};

void write_attention(Writer& w, const std::string& prefix, int32_t n, Filler& f) {
  for (const char* part : {"query", "key", "value", "out"}) {
    w.tensor(prefix + "." + part + ".weight", {n, n}, true, f);
    if (std::string(part) != "key") w.tensor(prefix + "." + part + ".bias", {n}, false, f);
  }
}

void write_block(Writer& w, const std::string& prefix, int32_t n, bool cross, Filler& f) {
  w.tensor(prefix + ".attn_ln.weight", {n}, false, f);
  w.tensor(prefix + ".attn_ln.bias", {n}, false, f);
  write_attention(w, prefix + ".attn", n, f);
  if (cross) {
    w.tensor(prefix + ".cross_attn_ln.weight", {n}, false, f);
    w.tensor(prefix + ".cross_attn_ln.bias", {n}, false, f);
    write_attention(w, prefix + ".cross_attn", n, f);
  }
  w.tensor(prefix + ".mlp_ln.weight", {n}, false, f);
  w.tensor(prefix + ".mlp_ln.bias", {n}, false, f);
  w.tensor(prefix + ".mlp.0.weight", {n, 4 * n}, true, f);
  w.tensor(prefix + ".mlp.0.bias", {4 * n}, false, f);
  w.tensor(prefix + ".mlp.2.weight", {4 * n, n}, true, f);
  w.tensor(prefix + ".mlp.2.bias", {n}, false, f);
}

// The byte of each of the first 256 tokens, in the order of GPT-2's byte-level vocabulary:
// the printable bytes first, then the rest, which puts the space at 220.
std::vector<unsigned char> token_bytes() {
  std::vector<unsigned char> order;
  auto printable = [](int b) {
    return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
  };
  for (int b = 0; b < 256; ++b) {
    if (printable(b)) order.push_back(static_cast<unsigned char>(b));
  }
  for (int b = 0; b < 256; ++b) {
    if (!printable(b)) order.push_back(static_cast<unsigned char>(b));
  }
  return order;
}

void write_model(Writer& w, const Dimensions& d, Filler& f) {
  w.i32(0x67676d6c);
  for (int32_t v : {N_VOCAB, d.n_audio_ctx, d.n_state, d.n_head, d.n_audio_layer, d.n_text_ctx,
                    d.n_state, d.n_head, d.n_text_layer, N_MELS, int32_t{1} /* f16 */}) {
    w.i32(v);
  }
  w.i32(N_MELS);
  w.i32(N_FFT_BINS);
  std::vector<float> filters(N_MELS * N_FFT_BINS, 0.0f);
  w.bytes(filters.data(), filters.size() * sizeof(float));

  const std::vector<unsigned char> bytes = token_bytes();
  w.i32(BASE_VOCAB);
  for (int32_t id = 0; id < BASE_VOCAB; ++id) {
    std::string text = std::to_string(id).insert(0, 1, 't');
    if (id < 256) text.assign(1, static_cast<char>(bytes[id]));
    if (id == TOKEN_FIXTURE_TEXT) text = FIXTURE_TEXT;
    w.i32(static_cast<int32_t>(text.size()));
    w.bytes(text.data(), text.size());
  }

  const int32_t n = d.n_state;
  w.tensor("encoder.positional_embedding", {n, d.n_audio_ctx}, false, f);
  w.tensor("encoder.conv1.weight", {3, N_MELS, n}, true, f);
  w.tensor("encoder.conv1.bias", {1, n}, false, f);
  w.tensor("encoder.conv2.weight", {3, n, n}, true, f);
  w.tensor("encoder.conv2.bias", {1, n}, false, f);
  for (int32_t i = 0; i < d.n_audio_layer; ++i) {
    write_block(w, "encoder.blocks." + std::to_string(i), n, false, f);
  }
  w.tensor("encoder.ln_post.weight", {n}, false, f);
  w.tensor("encoder.ln_post.bias", {n}, false, f);
  w.tensor("decoder.positional_embedding", {n, d.n_text_ctx}, false, f);
  w.tensor("decoder.token_embedding.weight", {n, N_VOCAB}, true, f);
  for (int32_t i = 0; i < d.n_text_layer; ++i) {
    write_block(w, "decoder.blocks." + std::to_string(i), n, true, f);
  }
  w.tensor("decoder.ln.weight", {n}, false, f);
  w.tensor("decoder.ln.bias", {n}, false, f);
}

// Dimension 1 of the layer norm's output in the row of <|startoftranscript|>: its embedding is
// (0, 1, 0, ...) over the width.
double sot_signal(int32_t width) {
  double mean = 1.0 / width;
  double variance = mean - mean * mean;
  return (1.0 - mean) / std::sqrt(variance + LAYER_NORM_EPS);
}

struct TinyFiller : Filler {
  float no_speech_logit = 0.0f;       // in every row
  float no_speech_sot_weight = 0.0f;  // added at <|startoftranscript|>, times sot_signal
  void fill(const std::string& name, std::vector<float>& data, int64_t ne0) override {
    if (name == "decoder.ln.bias") {
      data[0] = 1.0f;
    } else if (name == "decoder.ln.weight") {
      data[1] = 1.0f;
    } else if (name == "decoder.token_embedding.weight") {
      data[TOKEN_EOT * ne0] = EOT_LOGIT;
      data[TOKEN_FIXTURE_TEXT * ne0] = TEXT_LOGIT;
      data[TOKEN_NO_SPEECH * ne0] = no_speech_logit;
      data[TOKEN_NO_SPEECH * ne0 + 1] = no_speech_sot_weight;
      data[TOKEN_SOT * ne0 + 1] = 1.0f;
    }
  }
};

// Layer norms stay the identity; everything else is uniform with the spread of trained weights.
struct RandomFiller : Filler {
  std::mt19937 rng{20240607};
  void fill(const std::string& name, std::vector<float>& data, int64_t) override {
    bool norm = name.find("ln") != std::string::npos;
    if (norm) {
      if (name.ends_with(".weight")) std::fill(data.begin(), data.end(), 1.0f);
      return;
    }
    std::uniform_real_distribution<float> spread(-0.035f, 0.035f);
    for (float& v : data) v = spread(rng);
  }
};

// The logit that gives the no-speech token probability p, all other logits being those the tiny
// model writes.
float no_speech_logit(double p) {
  double others = std::exp(double(EOT_LOGIT)) + std::exp(double(TEXT_LOGIT)) + (N_VOCAB - 3);
  return static_cast<float>(std::log(p / (1.0 - p) * others));
}

TinyFiller tiny_filler(double p_at_sot, double p_elsewhere) {
  TinyFiller filler;
  filler.no_speech_logit = no_speech_logit(p_elsewhere);
  filler.no_speech_sot_weight =
      static_cast<float>((no_speech_logit(p_at_sot) - no_speech_logit(p_elsewhere)) /
                         sot_signal(Dimensions{}.n_state));
  return filler;
}

void put_i32(std::string& file, size_t at, int32_t v) { std::memcpy(&file[at], &v, sizeof v); }

// The tiny model with one damage each; every one of them once crashed or misled whisper.cpp.
const std::map<std::string, void (*)(std::string& file, const Writer& w)> DAMAGES = {
    {"random-after-magic",
     [](std::string& file, const Writer&) {
       std::mt19937 rng(13);
       file.resize(4096);
       for (size_t i = 4; i < file.size(); ++i) file[i] = static_cast<char>(rng());
     }},
    {"audio-layers-overflow",
     [](std::string& file, const Writer&) { put_i32(file, AUDIO_LAYER_AT, INT32_MAX); }},
    {"zero-heads",
     [](std::string& file, const Writer&) {
       put_i32(file, AUDIO_HEAD_AT, 0);
       put_i32(file, TEXT_HEAD_AT, 0);
     }},
    {"heads-not-dividing-width",
     [](std::string& file, const Writer&) { put_i32(file, AUDIO_HEAD_AT, 3); }},
    {"unknown-ftype", [](std::string& file, const Writer&) { put_i32(file, FTYPE_AT, 5); }},
    {"mel-filter-size",
     [](std::string& file, const Writer&) {
       put_i32(file, FILTER_SIZES_AT, 100000);
       put_i32(file, FILTER_SIZES_AT + 4, 100000);
     }},
    {"vocabulary-longer-than-header",
     [](std::string& file, const Writer&) {
       put_i32(file, VOCAB_AT, N_VOCAB + 1);  // more entries than the model's n_vocab
     }},
    {"token-past-the-end",
     [](std::string& file, const Writer&) {
       put_i32(file, VOCAB_AT + 4, INT32_MAX);  // the first token's length
     }},
    {"tensor-type",
     [](std::string& file, const Writer& w) {
       put_i32(file, w.record_at.at("encoder.conv1.bias") + 8, 1000000);
     }},
    {"tensor-dimensions",
     [](std::string& file, const Writer& w) {
       put_i32(file, w.record_at.at("encoder.conv1.bias"), 64);
     }},
    {"tensor-shape",
     [](std::string& file, const Writer& w) {
       put_i32(file, w.record_at.at("decoder.blocks.0.mlp.0.bias") + 12, 16);
     }},
    {"tensor-listed-twice", nullptr},  // a rename in the writer, see write_damaged
    {"truncated-tensor-data",
     [](std::string& file, const Writer&) { file.resize(file.size() - 10); }},
    {"trailing-bytes", [](std::string& file, const Writer&) { file.append(12, '\0'); }},
};

int usage() {
  std::fprintf(stderr,
               "usage: whisper_fixture tiny OUTPUT NO_SPEECH_PROB [NO_SPEECH_PROB_ELSEWHERE]\n"
               "       whisper_fixture damaged OUTPUT DAMAGE\n"
               "       whisper_fixture small-random OUTPUT\n");
  return 2;
}

bool valid_probability(double p) { return p > 0.0 && p < 1.0; }

bool write_damaged(const std::string& output, const std::string& damage) {
  std::ostringstream bytes;
  Writer w(bytes);
  if (damage == "tensor-listed-twice") {
    w.renames["encoder.blocks.0.attn_ln.bias"] = "encoder.blocks.0.attn_ln.weight";
  }
  TinyFiller filler = tiny_filler(0.5, 0.5);
  write_model(w, Dimensions{}, filler);
  std::string file = bytes.str();
  if (auto apply = DAMAGES.at(damage)) apply(file, w);
  std::ofstream out(output, std::ios::binary);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  return out.good();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string kind = argv[1];
  const std::string output = argv[2];
  bool written = false;
  if (kind == "tiny" && (argc == 4 || argc == 5)) {
    double p = std::atof(argv[3]);
    double elsewhere = argc == 5 ? std::atof(argv[4]) : p;
    if (!valid_probability(p) || !valid_probability(elsewhere)) return usage();
    TinyFiller filler = tiny_filler(p, elsewhere);
    std::ofstream out(output, std::ios::binary);
    Writer w(out);
    write_model(w, Dimensions{}, filler);
    written = w.ok();
  } else if (kind == "damaged" && argc == 4) {
    if (!DAMAGES.contains(argv[3])) return usage();
    written = write_damaged(output, argv[3]);
  } else if (kind == "small-random" && argc == 3) {
    Dimensions small{1500, 768, 12, 12, 448, 12};
    RandomFiller filler;
    std::ofstream out(output, std::ios::binary);
    Writer w(out);
    write_model(w, small, filler);
    written = w.ok();
  } else {
    return usage();
  }
  if (!written) {
    std::fprintf(stderr, "whisper_fixture: could not write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
