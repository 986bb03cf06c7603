// Writes a multilingual Whisper model in ggml format for tests and benchmarks, since no real
// model may be downloaded.
//
//   whisper_fixture tiny OUTPUT NO_SPEECH_PROB
//     Width 16, one layer each side, zero weights except the output path: the final layer norm
//     ignores its input (weight 0) and its bias selects dimension 0 of the token embedding, so
//     the logits are the same at every step whatever the audio. FIXTURE_TEXT wins once the end
//     token is suppressed as blank, the end token after that, and the no-speech token gets the
//     given probability at the first step.
//   whisper_fixture small-random OUTPUT
//     The real small model's dimensions with random weights: for timing only, it never stops
//     decoding by itself.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"

namespace {

constexpr int32_t N_VOCAB = 51865;    // multilingual, 99 languages
constexpr int32_t TOKEN_SPACE = 220;  // " ", which blank suppression looks up by text
constexpr int32_t TOKEN_FIXTURE_TEXT = 1000;
constexpr int32_t TOKEN_EOT = 50257;
constexpr int32_t TOKEN_NO_SPEECH = 50362;
constexpr int32_t BASE_VOCAB = 50257;  // ordinary tokens; the loader names the special ones
constexpr int32_t N_MELS = 80;
constexpr int32_t N_FFT_BINS = 201;

// Leading and trailing white space (U+3000 included) that recognition must trim.
constexpr const char* FIXTURE_TEXT = " Hello \xe4\xbd\xa0\xe5\xa5\xbd\xe3\x80\x80";

constexpr float EOT_LOGIT = 17.0f;
constexpr float TEXT_LOGIT = 15.0f;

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
  explicit Writer(const std::string& path) : out_(path, std::ios::binary) {}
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
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(f16 ? 1 : 0);
    for (int32_t n : ne) i32(n);
    bytes(name.data(), name.size());
    if (f16) {
      std::vector<ggml_fp16_t> halves(data.size());
      ggml_fp32_to_fp16_row(data.data(), halves.data(), static_cast<int64_t>(data.size()));
      bytes(halves.data(), halves.size() * sizeof(ggml_fp16_t));
    } else {
      bytes(data.data(), data.size() * sizeof(float));
    }
  }

 private:
  std::ofstream out_;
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

bool write_model(const std::string& path, const Dimensions& d, Filler& f) {
  Writer w(path);
  w.i32(0x67676d6c);
  for (int32_t v : {N_VOCAB, d.n_audio_ctx, d.n_state, d.n_head, d.n_audio_layer, d.n_text_ctx,
                    d.n_state, d.n_head, d.n_text_layer, N_MELS, int32_t{1} /* f16 */}) {
    w.i32(v);
  }
  w.i32(N_MELS);
  w.i32(N_FFT_BINS);
  std::vector<float> filters(N_MELS * N_FFT_BINS, 0.0f);
  w.bytes(filters.data(), filters.size() * sizeof(float));

  w.i32(BASE_VOCAB);
  for (int32_t id = 0; id < BASE_VOCAB; ++id) {
    std::string text = id == TOKEN_SPACE          ? std::string(" ")
                       : id == TOKEN_FIXTURE_TEXT ? std::string(FIXTURE_TEXT)
                                                  : "t" + std::to_string(id);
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
  return w.ok();
}

struct TinyFiller : Filler {
  float no_speech_logit = 0.0f;
  void fill(const std::string& name, std::vector<float>& data, int64_t ne0) override {
    if (name == "decoder.ln.bias") {
      data[0] = 1.0f;
    } else if (name == "decoder.token_embedding.weight") {
      data[TOKEN_EOT * ne0] = EOT_LOGIT;
      data[TOKEN_FIXTURE_TEXT * ne0] = TEXT_LOGIT;
      data[TOKEN_NO_SPEECH * ne0] = no_speech_logit;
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

// The logit that gives the no-speech token probability p at the first step, all other logits
// being those the tiny model writes.
float no_speech_logit(double p) {
  double others = std::exp(double(EOT_LOGIT)) + std::exp(double(TEXT_LOGIT)) + (N_VOCAB - 3);
  return static_cast<float>(std::log(p / (1.0 - p) * others));
}

int usage() {
  std::fprintf(stderr,
               "usage: whisper_fixture tiny OUTPUT NO_SPEECH_PROB\n"
               "       whisper_fixture small-random OUTPUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string kind = argv[1];
  const std::string output = argv[2];
  bool written = false;
  if (kind == "tiny" && argc == 4) {
    double p = std::atof(argv[3]);
    if (!(p > 0.0 && p < 1.0)) return usage();
    TinyFiller filler;
    filler.no_speech_logit = no_speech_logit(p);
    written = write_model(output, Dimensions{}, filler);
  } else if (kind == "small-random" && argc == 3) {
    Dimensions small{1500, 768, 12, 12, 448, 12};
    RandomFiller filler;
    written = write_model(output, small, filler);
  } else {
    return usage();
  }
  if (!written) {
    std::fprintf(stderr, "whisper_fixture: could not write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
