/*
 * Loads ONNX Runtime with dlopen, keeps one environment for the process, and wraps the C API so
 * that failures come back as Status or Result. onnx_runtime_setup has to succeed first, because
 * the session and tensor functions reach the runtime through the function table it publishes. A
 * model file then becomes a session whose port names and types are read up front, and integer
 * vectors become tensors over their own memory. A run returns owned outputs, and a float output is
 * viewed in place without copying.
 */
#include "translation/onnx_runtime.h"

#include <dlfcn.h>
#include <onnxruntime_c_api.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr unsigned MIN_SECOND_VERSION_PART = 22;
constexpr int SESSION_INTRA_OP_THREADS = 2;

struct OnnxRuntimeState {
  std::mutex lock;
  std::optional<std::string> library_path;
  // Once set, the library stays loaded, because `base` and the function table in ORT_API point
  // into it.
  void* library = nullptr;
  const OrtApiBase* base = nullptr;
  OrtEnv* environment = nullptr;
};

// The process-wide runtime. Each piece is set at most once, under the lock, and never
// released: sessions of every translator live in this one environment. Never destroyed, so a
// thread still translating while the process exits finds it intact.
OnnxRuntimeState& ONNX_RUNTIME = *new OnnxRuntimeState;

// Published once the environment exists; readers need no lock.
std::atomic<const OrtApi*> ORT_API{nullptr};

// Must not be called before onnx_runtime_setup has published the table, since a null pointer would
// be dereferenced. The acquire load pairs with the release store in create_environment.
const OrtApi& api() { return *ORT_API.load(std::memory_order_acquire); }

// Takes ownership of the status; the C API reports success as null. The message belongs to the
// status, so it goes into the Error before the release.
Status ort_status(OrtStatus* status) {
  if (!status) return {};
  Error error{api().GetErrorMessage(status)};
  api().ReleaseStatus(status);
  return error;
}

// Writes to the runtime only after the library has passed all the checks. A failure closes the
// handle again and leaves the state as it was, so a later attempt starts from the beginning.
Status load_library(OnnxRuntimeState& runtime) {
  const std::string& path = *runtime.library_path;
  // RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call; RTLD_LOCAL
  // keeps the library's symbols out of the lookup for other libraries.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // Reading dlerror clears it, so it is called once and the result kept; it may be null.
    const char* reason = dlerror();
    return Error{"An error occurred while attempting to load the ONNX Runtime binary at `" + path +
                 "`: " + (reason ? reason : "unknown error")};
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(library, "OrtGetApiBase"));
  if (!get_api_base) {
    dlclose(library);
    return Error{"`OrtGetApiBase` must be present in ONNX Runtime dylib"};
  }
  const OrtApiBase* base = get_api_base();
  if (!base) {
    dlclose(library);
    return Error{"`OrtGetApiBase` of the ONNX Runtime binary at `" + path + "` returned nothing"};
  }
  // The version text lives inside the library. It is copied into a string because the error below
  // still quotes it after dlclose.
  const char* version = base->GetVersionString();
  const std::string version_text = version ? version : "";
  if (!onnx_version_supported(version_text)) {
    dlclose(library);
    return Error{"The ONNX Runtime binary at `" + path + "` has version `" + version_text +
                 "`, but 1.22.x or later is required"};
  }
  runtime.library = library;
  runtime.base = base;
  return {};
}

// The caller holds the lock. `environment` is set as the last step, so until all of this succeeds
// the next setup call comes back here.
Status create_environment(OnnxRuntimeState& runtime) {
  // The library may already be loaded by an earlier attempt that failed further down; it is then
  // reused.
  if (!runtime.library) {
    if (Status loaded = load_library(runtime); !loaded) return loaded;
  }
  const OrtApi* table = runtime.base->GetApi(ONNX_API_VERSION);
  if (!table) return Error{"Failed to initialize ORT API"};
  // The table has to be published before the first call below, because both api() and ort_status
  // read it from ORT_API.
  ORT_API.store(table, std::memory_order_release);
  OrtEnv* environment = nullptr;
  const auto level = static_cast<OrtLoggingLevel>(onnx_log_level(std::getenv("ORT_LOG")));
  if (Status created = ort_status(api().CreateEnv(level, "default", &environment)); !created) {
    return created;
  }
  if (Status telemetry = ort_status(api().EnableTelemetryEvents(environment)); !telemetry) {
    // Without this release the environment would be lost, as the next attempt creates a new one.
    api().ReleaseEnv(environment);
    return telemetry;
  }
  runtime.environment = environment;
  return {};
}

struct SessionOptionsRelease {
  void operator()(OrtSessionOptions* options) const { api().ReleaseSessionOptions(options); }
};

struct TypeInfoRelease {
  void operator()(OrtTypeInfo* info) const { api().ReleaseTypeInfo(info); }
};

// The header has its own constant so that its users need not include the C API header. The build
// stops here if the two ever differ.
static_assert(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 == ONNX_ELEMENT_INT64);

// The element type of a tensor, or 0 (undefined) for a sequence, a map or another kind.
Result<int> element_type(const OrtTypeInfo* info) {
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // owned by info
  if (Status cast = ort_status(api().CastTypeInfoToTensorInfo(info, &tensor)); !cast) {
    return Error{cast.error()};
  }
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  // The cast succeeds with a null result when the type is not a tensor, so the type then stays
  // undefined, which is 0.
  if (tensor) {
    if (Status read = ort_status(api().GetTensorElementType(tensor, &type)); !read) {
      return Error{read.error()};
    }
  }
  return static_cast<int>(type);
}

// The session's inputs or its outputs, by the count, name and type functions of that side.
struct PortReaders {
  OrtStatus*(ORT_API_CALL* count_of)(const OrtSession*, size_t*);
  OrtStatus*(ORT_API_CALL* name_of)(const OrtSession*, size_t, OrtAllocator*, char**);
  OrtStatus*(ORT_API_CALL* type_of)(const OrtSession*, size_t, OrtTypeInfo**);
};

// Reads the ports in index order, which is the order run_onnx_session later asks for its outputs
// in. The first failing call ends the whole read; the session stays with the caller.
Result<std::vector<OnnxPort>> session_ports(OrtSession* session, const PortReaders& read) {
  OrtAllocator* allocator = nullptr;
  if (Status got = ort_status(api().GetAllocatorWithDefaultOptions(&allocator)); !got) {
    return Error{got.error()};
  }
  size_t count = 0;
  if (Status counted = ort_status(read.count_of(session, &count)); !counted) {
    return Error{counted.error()};
  }
  std::vector<OnnxPort> ports;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (Status named = ort_status(read.name_of(session, i, allocator, &name)); !named) {
      return Error{named.error()};
    }
    OnnxPort port{name};
    // The runtime allocated the name with this allocator, so it goes back to the same one, after
    // OnnxPort has copied it into its string.
    if (Status freed = ort_status(api().AllocatorFree(allocator, name)); !freed) {
      return Error{freed.error()};
    }
    OrtTypeInfo* raw_info = nullptr;
    if (Status typed = ort_status(read.type_of(session, i, &raw_info)); !typed) {
      return Error{typed.error()};
    }
    std::unique_ptr<OrtTypeInfo, TypeInfoRelease> info(raw_info);
    Result<int> type = element_type(info.get());
    if (!type) return Error{type.error()};
    port.element_type = *type;
    ports.push_back(std::move(port));
  }
  return ports;
}

}  // namespace

// For "1.22.0" the text after the first dot is "22.0", cut at the next dot to "22", which passes;
// "1.9.0" gives 9 and fails. A text without a dot keeps 0 and fails too.
bool onnx_version_supported(std::string_view version) {
  const size_t first_dot = version.find('.');
  unsigned second = 0;
  if (first_dot != std::string_view::npos) {
    std::string_view part = version.substr(first_dot + 1);
    // Without a second dot, find returns npos and the whole rest is kept, so "1.22" also reads as
    // 22.
    part = part.substr(0, part.find('.'));
    if (part.starts_with('+')) part.remove_prefix(1);
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), second);
    // Only a whole decimal number counts; anything else reads as 0.
    if (error != std::errc() || end != part.data() + part.size() || part.empty()) second = 0;
  }
  return second >= MIN_SECOND_VERSION_PART;
}

// The comparison is case-sensitive: "info" selects the info level, while "INFO", an unset variable
// (null) and an empty value end at the error level.
int onnx_log_level(const char* ort_log) {
  const std::string_view value = ort_log ? ort_log : "";
  if (value == "verbose") return ORT_LOGGING_LEVEL_VERBOSE;
  if (value == "info") return ORT_LOGGING_LEVEL_INFO;
  if (value == "warning") return ORT_LOGGING_LEVEL_WARNING;
  if (value == "fatal") return ORT_LOGGING_LEVEL_FATAL;
  return ORT_LOGGING_LEVEL_ERROR;
}

Status onnx_runtime_setup(const std::filesystem::path& library_path) {
  // Held for the whole setup, so translators starting at the same time wait for one attempt and
  // then find the environment made.
  std::lock_guard hold(ONNX_RUNTIME.lock);
  if (!ONNX_RUNTIME.library_path) ONNX_RUNTIME.library_path = library_path.string();
  if (ONNX_RUNTIME.environment) return {};
  return create_environment(ONNX_RUNTIME);
}

void OrtValueRelease::operator()(OrtValue* value) const { api().ReleaseValue(value); }

OnnxSession::OnnxSession(OrtSession* session, std::vector<OnnxPort> inputs,
                         std::vector<OnnxPort> outputs)
    : session_(session), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}

// Leaves the other session with a null handle, which its destructor skips; otherwise the handle
// would be released twice.
OnnxSession::OnnxSession(OnnxSession&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}

OnnxSession& OnnxSession::operator=(OnnxSession&& other) noexcept {
  // Without this check, assigning a session to itself would release the handle and then go on
  // using it.
  if (this != &other) {
    if (session_) api().ReleaseSession(session_);
    session_ = std::exchange(other.session_, nullptr);
    inputs_ = std::move(other.inputs_);
    outputs_ = std::move(other.outputs_);
  }
  return *this;
}

OnnxSession::~OnnxSession() {
  if (session_) api().ReleaseSession(session_);
}

Result<OnnxSession> open_onnx_session(const std::filesystem::path& folder,
                                      const std::string& file_name) {
  OrtSessionOptions* raw_options = nullptr;
  if (Status created = ort_status(api().CreateSessionOptions(&raw_options)); !created) {
    return Error{created.error()};
  }
  std::unique_ptr<OrtSessionOptions, SessionOptionsRelease> options(raw_options);
  if (Status set = ort_status(api().SetIntraOpNumThreads(options.get(), SESSION_INTRA_OP_THREADS));
      !set) {
    return Error{set.error()};
  }
  const std::filesystem::path path = folder / file_name;
  std::error_code error;
  // Checked up front to give a plain message for a missing file. The overload with an error code
  // reports failures without throwing.
  const auto found = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(found))
    return Error{"File at `" + path.string() + "` does not exist"};

  OrtSession* session = nullptr;
  if (Status created = ort_status(
          api().CreateSession(ONNX_RUNTIME.environment, path.c_str(), options.get(), &session));
      !created) {
    return Error{created.error()};
  }
  auto inputs = session_ports(session, {api().SessionGetInputCount, api().SessionGetInputName,
                                        api().SessionGetInputTypeInfo});
  // A failure on the inputs is passed on as the result for the outputs, so the one check below
  // covers both and releases the session, which has no owner until the return.
  auto outputs =
      inputs ? session_ports(session, {api().SessionGetOutputCount, api().SessionGetOutputName,
                                       api().SessionGetOutputTypeInfo})
             : Result<std::vector<OnnxPort>>(Error{inputs.error()});
  if (!outputs) {
    api().ReleaseSession(session);
    return Error{outputs.error()};
  }
  return OnnxSession(session, std::move(*inputs), std::move(*outputs));
}

// The tensor does not copy the numbers but refers to the vector's buffer. Three values with shape
// {1, 3} are passed as 3 * 8 = 24 bytes.
Result<Int64Tensor> int64_tensor(std::vector<int64_t> data, std::vector<int64_t> shape) {
  OrtMemoryInfo* memory = nullptr;
  if (Status created =
          ort_status(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
      !created) {
    return Error{created.error()};
  }
  // The runtime wants a pointer even for an empty tensor.
  data.reserve(1);
  OrtValue* value = nullptr;
  Status made = ort_status(api().CreateTensorWithDataAsOrtValue(
      memory, data.data(), data.size() * sizeof(int64_t), shape.data(), shape.size(),
      ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value));
  // Released before the check so that it happens on success and on failure alike; the finished
  // tensor does not need it.
  api().ReleaseMemoryInfo(memory);
  if (!made) return Error{made.error()};
  // Moving a vector keeps its heap buffer, so the address given to the runtime stays valid.
  // Growing `data` afterwards could move the buffer and leave the tensor with a dangling pointer.
  return Int64Tensor{std::move(data), OnnxValue(value)};
}

Result<std::vector<OnnxValue>> run_onnx_session(const OnnxSession& session,
                                                std::span<const NamedInput> inputs) {
  std::vector<const char*> input_names;
  std::vector<const OrtValue*> input_values;
  for (const NamedInput& input : inputs) {
    input_names.push_back(input.name);
    input_values.push_back(input.value);
  }
  std::vector<const char*> output_names;
  for (const OnnxPort& output : session.outputs()) output_names.push_back(output.name.c_str());
  // A null entry asks the runtime to allocate that output itself.
  std::vector<OrtValue*> outputs(output_names.size(), nullptr);
  Status ran = ort_status(api().Run(session.handle(), nullptr, input_names.data(),
                                    input_values.data(), input_values.size(), output_names.data(),
                                    output_names.size(), outputs.data()));
  // The outputs get owners before the status is looked at, so whatever a failed run left in the
  // list is still released.
  std::vector<OnnxValue> owned;
  for (OrtValue* output : outputs) owned.emplace_back(output);
  if (!ran) return Error{ran.error()};
  return owned;
}

// The returned span points into the value's own memory, so the value must outlive the view. Device
// and element type are checked before the data is read as floats.
Result<FloatTensorView> float_tensor_view(const OrtValue* value) {
  int is_tensor = 0;
  if (Status checked = ort_status(api().IsTensor(value, &is_tensor)); !checked) {
    return Error{checked.error()};
  }
  if (!is_tensor) return Error{"The model's output is not a tensor"};
  // Belongs to the value and is not released here.
  const OrtMemoryInfo* memory = nullptr;
  if (Status got = ort_status(api().GetTensorMemoryInfo(value, &memory)); !got) {
    return Error{got.error()};
  }
  OrtMemoryInfoDeviceType device{};
  api().MemoryInfoGetDeviceType(memory, &device);
  if (device != OrtMemoryInfoDeviceType_CPU)
    return Error{"The model's output is not in CPU memory"};

  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (Status got = ort_status(api().GetTensorTypeAndShape(value, &raw_info)); !got) {
    return Error{got.error()};
  }
  std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*)> info(
      raw_info, [](OrtTensorTypeAndShapeInfo* p) { api().ReleaseTensorTypeAndShapeInfo(p); });
  ONNXTensorElementDataType type{};
  size_t rank = 0;
  size_t count = 0;
  // All three calls are made before the loop starts, and each status has been turned into a Status
  // by then, so none is leaked when an earlier one fails.
  for (Status read : {ort_status(api().GetTensorElementType(info.get(), &type)),
                      ort_status(api().GetDimensionsCount(info.get(), &rank)),
                      ort_status(api().GetTensorShapeElementCount(info.get(), &count))}) {
    if (!read) return Error{read.error()};
  }
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return Error{"The model's output is not a tensor of 32-bit floats"};
  }
  FloatTensorView view;
  // GetDimensions writes `rank` numbers into this buffer, so it needs its size first. A scalar has
  // rank 0 and an empty shape, but one element.
  view.shape.resize(rank);
  if (Status read = ort_status(api().GetDimensions(info.get(), view.shape.data(), rank)); !read) {
    return Error{read.error()};
  }
  void* data = nullptr;
  // The C function takes a non-const value; the memory is only read through the view.
  if (Status read = ort_status(api().GetTensorMutableData(const_cast<OrtValue*>(value), &data));
      !read) {
    return Error{read.error()};
  }
  view.data = std::span<const float>(static_cast<const float*>(data), count);
  return view;
}
