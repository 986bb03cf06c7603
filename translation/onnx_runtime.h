// ONNX Runtime, loaded at run time: the process-wide library and environment (set up by the
// first translator, kept until the process ends), inference sessions, and the tensors that the
// translator hands to them. Only functions of API version 22 are called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct OrtSession;
struct OrtValue;

constexpr const char* ONNX_RUNTIME_LIBRARY = "libonnxruntime.so";
constexpr uint32_t ONNX_API_VERSION = 22;

// The library's version text passes when its second dot-separated part is at least 22.
bool onnx_version_supported(std::string_view version);

// The logging level for the value of "ORT_LOG": errors and fatal errors unless it names
// another level exactly.
int onnx_log_level(const char* ort_log);

// Loads the library and creates the environment unless done already. The first path given is
// kept for the life of the process; a failed attempt is tried again by the next call.
Status onnx_runtime_setup(const std::filesystem::path& library_path);

struct OrtValueRelease {
  void operator()(OrtValue* value) const;
};
using OnnxValue = std::unique_ptr<OrtValue, OrtValueRelease>;

// One input or output of a graph, as the session declares it.
struct OnnxPort {
  std::string name;
  int element_type = 0;  // ONNX's element type code of a tensor; 0 for anything else
};
constexpr int ONNX_ELEMENT_INT64 = 7;

// An inference session in the process-wide environment, with the names and types of its inputs
// and outputs read once; a run asks for every output by these names.
class OnnxSession {
 public:
  OnnxSession(OrtSession* session, std::vector<OnnxPort> inputs, std::vector<OnnxPort> outputs);
  OnnxSession(OnnxSession&& other) noexcept;
  OnnxSession& operator=(OnnxSession&& other) noexcept;
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;
  ~OnnxSession();

  OrtSession* handle() const { return session_; }
  const std::vector<OnnxPort>& inputs() const { return inputs_; }
  const std::vector<OnnxPort>& outputs() const { return outputs_; }

 private:
  OrtSession* session_;
  std::vector<OnnxPort> inputs_;
  std::vector<OnnxPort> outputs_;
};

// A session of the model file in the folder, run with two intra-op threads.
Result<OnnxSession> open_onnx_session(const std::filesystem::path& folder,
                                      const std::string& file_name);

// A tensor of 64-bit integers over a buffer of its own, which lives as long as the tensor.
struct Int64Tensor {
  std::vector<int64_t> data;
  OnnxValue value;
};
Result<Int64Tensor> int64_tensor(std::vector<int64_t> data, std::vector<int64_t> shape);

struct NamedInput {
  const char* name;
  const OrtValue* value;
};

// Runs the session with the inputs by name; every output, in the model's declared order.
Result<std::vector<OnnxValue>> run_onnx_session(const OnnxSession& session,
                                                std::span<const NamedInput> inputs);

// A tensor of 32-bit floats in CPU memory, read in place.
struct FloatTensorView {
  std::vector<int64_t> shape;
  std::span<const float> data;
};
Result<FloatTensorView> float_tensor_view(const OrtValue* value);
