/*
 * Supplies the model store tests with real files, threads and a server process. FixtureModel
 * generates contents and the matching table, which install() writes as a local folder and
 * HttpsServer::serve() writes below both download paths. HttpsServer creates a certificate, opens
 * the listening socket itself, hands it to a Python child and then points the environment at the
 * certificate. ProgressChannel shares its record between senders and waiting tests under one
 * mutex. Set-up trouble is recorded as a test failure and does not throw, so the test body still
 * runs afterwards.
 */
#include "tests/model_store/support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

TempFolder::TempFolder() {
  // mkdtemp overwrites the X's in place, so the string must be writable and holds the real folder
  // name afterwards.
  std::string pattern = (fs::temp_directory_path() / "pendrel-model-store-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied because the setenv below may invalidate getenv's pointer. An unset
  // variable leaves previous_ empty, which the destructor tells apart from one set to "".
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string sha256_of(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
  std::string text;
  digest_hex(std::span(digest, length), text);
  return text;
}

FixtureModel::FixtureModel() {
  // The standard fixes this generator's output for a given seed, so contents and digests are the
  // same in every run. One generator feeds all the files in turn, so changing the order or a size
  // alters the files after it.
  std::mt19937 bytes(20260101);
  const std::pair<const char*, size_t> layout[] = {
      {"tokenizer.json", 70000},
      {"onnx/encoder_model_quantized.onnx", 150000},
      {"onnx/decoder_model_quantized.onnx", 90000},
  };
  for (const auto& [name, size] : layout) {
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(bytes());
    // The digest must be taken before the next line moves the content away. files and contents
    // grow together, and install() and serve() pair them by index.
    files.push_back({name, size, sha256_of(content)});
    contents.push_back(std::move(content));
    total += size;
  }
}

void FixtureModel::install(const fs::path& folder) const {
  for (size_t i = 0; i < files.size(); ++i) {
    write_file(folder / local_file_name(files[i].name), contents[i]);
  }
}

Status ProgressChannel::send(std::string body) {
  std::function<void(uint64_t)> callback;
  {
    std::lock_guard lock(mutex_);
    bodies_.push_back(body);
    // The callback is copied under the lock but called after its release, so it may call values()
    // or block without a deadlock. Waiters are woken first and can go on while it still runs.
    callback = on_value;
  }
  changed_.notify_all();
  if (callback) callback(std::stoull(body));
  return {};
}

std::vector<std::string> ProgressChannel::bodies() {
  std::lock_guard lock(mutex_);
  return bodies_;
}

std::vector<uint64_t> ProgressChannel::values() {
  std::vector<uint64_t> numbers;
  for (const auto& body : bodies()) numbers.push_back(std::stoull(body));
  return numbers;
}

bool ProgressChannel::wait_for(const std::function<bool(uint64_t)>& condition,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Every value so far is tested, so one that arrived before the wait began counts too. The
  // condition runs with the mutex held and must not call bodies() or values() on this channel.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& body : bodies_) {
      if (condition(std::stoull(body))) return true;
    }
    return false;
  });
}

ThreadedShell::ThreadedShell() {
  shell.shell.run_task = [this](std::function<void()> task) {
    // The list has no lock, so tasks must be started from one thread at a time and not while
    // join() runs.
    threads.emplace_back(std::move(task));
  };
}

void ThreadedShell::join() {
  for (auto& thread : threads) thread.join();
  // Joined threads are removed so that the destructor's own join() finds nothing left to do.
  threads.clear();
}

namespace {

// Runs a helper program to its end; fails the test when it does not succeed.
void run_tool(const std::string& name, const std::vector<std::string>& args) {
  auto program = find_program(name);
  // A failed ASSERT returns from this function only; the caller carries on.
  ASSERT_TRUE(program) << name << ": " << program.error();
  auto child = spawn_program(*program, args);
  ASSERT_TRUE(child) << child.error();
  auto code = child->wait();
  ASSERT_TRUE(code && *code == 0) << name << " failed";
}

// A listening socket on a free port of 127.0.0.1.
int listen_on_free_port(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  // The port stays 0, which makes bind pick a free one; getsockname then reads back which.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Once listen succeeds the kernel queues connections, so a test can connect before the Python
  // server is ready to accept.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no listening socket";
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// The descriptor the server finds its listening socket at.
constexpr int SERVER_SOCKET_FD = 3;

// Starts the server with `socket` as its SERVER_SOCKET_FD, which spawn_program would close.
Result<ChildProcess> start_server(const fs::path& python, const std::vector<std::string>& args,
                                  int socket) {
  std::string program = python.string();
  // posix_spawn wants writable char pointers, so the arguments are copied. The copies must not be
  // resized once argv points into them.
  std::vector<std::string> owned(args);
  std::vector<char*> argv{program.data()};
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The socket was opened close-on-exec; the duplicate made in the child lacks that flag and
  // survives the exec.
  posix_spawn_file_actions_adddup2(&actions, socket, SERVER_SOCKET_FD);
  pid_t pid = 0;
  // The error number is the return value, not errno.
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return Error{"Could not start the HTTPS server: " + std::to_string(error)};
  return ChildProcess(pid);
}

}  // namespace

HttpsServer::HttpsServer(const fs::path& folder, const std::vector<ServerFault>& faults)
    : folder_(folder), root_(folder / "www"), log_(folder / "requests.log") {
  const fs::path cert = folder / "cert.pem";
  const fs::path key = folder / "key.pem";
  // The address is also given as a subjectAltName because TLS clients match an IP address against
  // that entry. -nodes leaves the key without a passphrase, so nothing prompts for one.
  run_tool("openssl",
           {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
            "-keyout", key.string(), "-out", cert.string()});
  std::string fault_json = "{";
  for (const auto& fault : faults) {
    // The size exceeds 1 once an entry follows the brace, so the comma comes before the second and
    // later ones. One fault on /a gives {"/a":{"kind":"truncate"}}. Paths are not escaped and must
    // hold no quotes or backslashes.
    if (fault_json.size() > 1) fault_json += ",";
    fault_json += "\"" + fault.path + "\":" + fault.json;
  }
  fault_json += "}";
  int fd = listen_on_free_port(port_);
  auto python = find_program("python3");
  if (fd < 0 || !python) {
    ADD_FAILURE() << "cannot start the HTTPS server";
    return;
  }
  auto child = start_server(
      *python,
      {PENDREL_TEST_SERVER_SCRIPT, "--fd", std::to_string(SERVER_SOCKET_FD), "--parent",
       std::to_string(::getpid()), "--cert", cert.string(), "--key", key.string(), "--root",
       root_.string(), "--log", log_.string(), "--faults", fault_json},
      fd);
  ::close(fd);  // the server holds its own copy
  if (!child) {
    ADD_FAILURE() << child.error();
    return;
  }
  process_.emplace(std::move(*child));
  // Set after the start, so the server does not inherit these overrides. Members are destroyed in
  // reverse order, which restores both variables before the process is let go.
  ca_bundle_.emplace("CURL_CA_BUNDLE", cert.string());
  no_proxy_.emplace("no_proxy", "127.0.0.1");
}

std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string HttpsServer::first_base() const { return origin() + FIRST_PATH; }

std::string HttpsServer::hub_base() const { return origin() + HUB_PATH; }

// The log is read anew on each call; before it exists the list is empty.
std::vector<std::string> HttpsServer::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

fs::path HttpsServer::first_file(const std::string& name) const {
  // The leading slash must go: joining root_ with an absolute path would discard root_ and point
  // at /models on the real disk.
  return root_ / (std::string(FIRST_PATH).substr(1) + "/" + name);
}

fs::path HttpsServer::hub_file(const std::string& name) const {
  return root_ / (std::string(HUB_PATH).substr(1) + "/" + name);
}

void HttpsServer::serve(const FixtureModel& model) const {
  for (size_t i = 0; i < model.files.size(); ++i) {
    write_file(first_file(model.files[i].name), model.contents[i]);
    write_file(hub_file(model.files[i].name), model.contents[i]);
  }
}
