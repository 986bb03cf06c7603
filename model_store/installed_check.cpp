/*
 * Decides whether the model folder is complete by hashing the files in it against a fixed table.
 * Each file is opened once, and that one descriptor serves both the length test and the hashing,
 * so both look at the same file even if the path is replaced in between. Failing to locate the
 * folder is an error, while a missing or unreadable file inside it just gives false.
 */
#include "model_store/installed_check.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "model_store/model_sources.h"
#include "platform/paths.h"

// Names must stay distinct after local_file_name has shortened them, since the files share one
// folder.
const std::array<ModelFile, 3> MODEL_FILES{{
    {"tokenizer.json", 6381339, PENDREL_MODEL_TOKENIZER_SHA256},
    {"onnx/encoder_model_quantized.onnx", 52899742, PENDREL_MODEL_ENCODER_SHA256},
    {"onnx/decoder_model_quantized.onnx", 59842102, PENDREL_MODEL_DECODER_SHA256},
}};

namespace {

// Keeps memory use constant whatever the file size: the 59842102-byte decoder takes at least 914
// reads.
constexpr size_t READ_BUFFER_BYTES = 64 * 1024;

// Closes the descriptor on every path after a successful open. O_NONBLOCK keeps a FIFO under a
// model file's name from blocking the open; regular files read as usual.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, possibly after another open had reused
  // it.
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The SHA-256 digest text of everything the file holds; an empty text when a read fails.
std::string sha256_hex(int fd) {
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<unsigned char> buffer(READ_BUFFER_BYTES);
  while (true) {
    ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) return {};
    if (count == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(count)) != 1) return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  // Set by the final call to the bytes written, 32 for SHA-256, which gives 64 digits of text.
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  std::string text;
  digest_hex(std::span(digest, length), text);
  return text;
}

}  // namespace

Result<std::filesystem::path> models_dir() {
  auto data = local_data_dir();
  if (!data) return data;
  return *data / "models/opus-mt-zh-en";
}

// The result is a view into the caller's text, which must outlive it. "onnx/onnx/a" becomes "a",
// and "tokenizer.json" comes back unchanged.
std::string_view local_file_name(std::string_view name) {
  constexpr std::string_view PREFIX = "onnx/";
  while (name.starts_with(PREFIX)) name.remove_prefix(PREFIX.size());
  return name;
}

void digest_hex(std::span<const unsigned char> bytes, std::string& text) {
  constexpr char DIGITS[] = "0123456789abcdef";
  for (unsigned char byte : bytes) {
    // For 0xa7 the shift gives 10, written "a", and the mask below gives 7.
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0f]);
  }
}

bool verify_model_file(const std::filesystem::path& path, uint64_t size, std::string_view sha256) {
  ReadOnlyFile file(path);
  if (file.fd() < 0) return false;
  struct stat info {};
  // Only a regular file has a length to compare; a FIFO or a folder never holds a model file.
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) != size) {
    return false;
  }
  std::string digest = sha256_hex(file.fd());
  // Empty text means the hashing failed, so it must not match even an empty expected digest. The
  // comparison is case-sensitive.
  return !digest.empty() && digest == sha256;
}

// An empty list of files counts as installed.
bool models_installed(const std::filesystem::path& folder, std::span<const ModelFile> files) {
  for (const auto& file : files) {
    if (!verify_model_file(folder / local_file_name(file.name), file.size, file.sha256)) {
      return false;
    }
  }
  return true;
}

Result<bool> run_installed_check(std::span<const ModelFile> files) {
  auto folder = models_dir();
  if (!folder) return Error{folder.error()};
  return models_installed(*folder, files);
}

Result<bool> installed_command() { return run_installed_check(MODEL_FILES); }
