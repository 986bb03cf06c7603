// The downloaded Chinese-to-English model: where its folder is, which files make it complete,
// and the installed check. A folder is installed exactly when every file exists under its local
// name with its exact size and SHA-256 digest; nothing is cached between checks.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

struct ModelFile {
  std::string name;    // path below a source address, e.g. "onnx/encoder_model_quantized.onnx"
  uint64_t size = 0;   // exact length in bytes
  std::string sha256;  // 64 lowercase hexadecimal digits
};

// The model's files in the order the check and the download take them. The digests are set
// when the program is built (see model_store/README.md).
extern const std::array<ModelFile, 3> MODEL_FILES;

// The per-user local data folder joined with "models/opus-mt-zh-en"; computed on every call and
// never created here. The error is the path resolver's text.
Result<std::filesystem::path> models_dir();

// `name` without its leading "onnx/" prefixes: the model folder is flat.
std::string_view local_file_name(std::string_view name);

// Appends two lowercase hexadecimal digits per byte, high nibble first.
void digest_hex(std::span<const unsigned char> bytes, std::string& text);

// True exactly when the file has `size` bytes and their SHA-256 digest is `sha256`; a file of
// another length is not read. Every failure is false.
bool verify_model_file(const std::filesystem::path& path, uint64_t size, std::string_view sha256);

// True when every file verifies in `folder`, checked in order up to the first failure.
bool models_installed(const std::filesystem::path& folder,
                      std::span<const ModelFile> files = MODEL_FILES);

// The body of "installed", run on the blocking pool: resolves models_dir and checks it.
Result<bool> run_installed_check(std::span<const ModelFile> files);

// What the program assigns to CoreHooks::models_installed: run_installed_check of MODEL_FILES.
Result<bool> installed_command();
