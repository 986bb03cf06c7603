#include "model_store/download.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "core/hooks.h"
#include "platform/owned_folder.h"
#include "tests/model_store/support.h"

namespace {

using std::chrono::steady_clock;

const char* TOKENIZER = "tokenizer.json";
// The folder part belongs to the request path. On disk the file goes by its last part alone, as
// encoder_model_quantized.onnx.
const char* ENCODER = "onnx/encoder_model_quantized.onnx";
const char* DECODER = "onnx/decoder_model_quantized.onnx";

std::string first_request(const std::string& name) { return std::string(FIRST_PATH) + "/" + name; }
std::string hub_request(const std::string& name) { return std::string(HUB_PATH) + "/" + name; }

// The tokenizer sent from the first source in about half a second.
const std::vector<ServerFault> SLOW_TOKENIZER{
    {first_request(TOKENIZER), R"({"kind":"slow","chunk":4096,"delay":0.03})"}};

// A per-test folder, the fixture model on both sources of a fresh server, and the model folder
// below a data folder that does not exist yet.
struct Download {
  explicit Download(const std::vector<ServerFault>& faults = {})
      : server(folder.path(), faults),
        models_dir(folder.path() / "data/com.brimsto.desktop/models/opus-mt-zh-en"),
        progress(std::make_shared<ProgressChannel>()) {
    server.serve(model);
    CANCEL_REQUESTED.store(false);
  }
  std::vector<std::string> sources() const { return {server.first_base(), server.hub_base()}; }
  Status run() { return run_download(models_dir, progress, model.files, sources()); }
  // Every entry beside the model folder under a staging folder's name.
  std::vector<fs::path> staging_folders() const {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(models_dir.parent_path(), error)) {
      if (entry.path().filename().string().starts_with("opus-mt-zh-en.part-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }
  bool staging_left() const { return !staging_folders().empty(); }

  TempFolder folder;
  FixtureModel model;
  HttpsServer server;
  fs::path models_dir;
  std::shared_ptr<ProgressChannel> progress;
  // Staging folders of other instances that run, held by the test.
  std::vector<OwnedFolder> other_instances;
};

// Bare decimal numbers, never above the total, each finished file's running total sent in
// order, and on success the total last.
void expect_progress(const std::vector<std::string>& bodies, const FixtureModel& model,
                     size_t files_finished) {
  std::vector<uint64_t> finished;
  uint64_t done = 0;
  // Collects running totals: files of 10, 20 and 30 bytes would give 10, 30 and 60.
  for (size_t i = 0; i < files_finished; ++i) finished.push_back(done += model.files[i].size);
  auto next = finished.begin();
  for (const auto& body : bodies) {
    ASSERT_FALSE(body.empty());
    ASSERT_EQ(body.find_first_not_of("0123456789"), std::string::npos) << body;
    uint64_t value = std::stoull(body);
    EXPECT_LE(value, model.total);
    // Matches the totals as an ordered subsequence: partial values in between are skipped, and a
    // total that never comes, or comes before an earlier one, leaves next short of the end.
    if (next != finished.end() && value == *next) ++next;
  }
  EXPECT_EQ(next, finished.end()) << "a finished file's total is missing";
  // This goes by files transferred, not by success: a run cancelled after the last byte still has
  // to end on the total, while one with fewer files must stop below it.
  if (files_finished == model.files.size()) {
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back(), std::to_string(model.total));
  } else if (!bodies.empty()) {
    EXPECT_LT(std::stoull(bodies.back()), model.total);
  }
}

// Equal neighbours pass, so a value that is sent twice does not count as a drop.
bool never_drops(const std::vector<uint64_t>& values) {
  return std::is_sorted(values.begin(), values.end());
}

// For runs that began without a model folder: nothing was there to set aside, so an invalid folder
// would be an error too.
void expect_fixture_installed(const Download& d) {
  EXPECT_TRUE(models_installed(d.models_dir, d.model.files));
  EXPECT_FALSE(d.staging_left());
  EXPECT_FALSE(fs::exists(invalid_dir(d.models_dir)));
}

TEST(Download, FetchesEveryFileFromTheFirstSource) {
  Download d;
  ASSERT_TRUE(d.run());
  expect_fixture_installed(d);
  EXPECT_EQ(d.server.requests(), (std::vector{first_request(TOKENIZER), first_request(ENCODER),
                                              first_request(DECODER)}));
  expect_progress(d.progress->bodies(), d.model, 3);
  EXPECT_TRUE(never_drops(d.progress->values()));
  EXPECT_EQ(d.progress->bodies().front(), "0");  // the first poll, before the file exists
}

TEST(Download, AnInstalledModelIsLeftAsItIs) {
  Download d;
  d.model.install(d.models_dir);
  ASSERT_TRUE(d.run());
  EXPECT_TRUE(d.progress->bodies().empty());
  EXPECT_TRUE(d.server.requests().empty());
  EXPECT_FALSE(d.staging_left());
}

// The download, given a functional deadline far above what a working one takes and far below
// curl's own limit of 300 s; past it the download is cancelled so that the test can end.
Status run_with_deadline(Download& d) {
  constexpr auto LIMIT = std::chrono::seconds(30);
  auto result = std::async(std::launch::async, [&] { return d.run(); });
  // After a timeout the failure is recorded first and the cancel only lets the worker finish. The
  // get() below still has to wait for it, since the worker uses d by reference.
  if (result.wait_for(LIMIT) != std::future_status::ready) {
    ADD_FAILURE() << "the download did not end within " << LIMIT.count() << " s";
    CANCEL_REQUESTED.store(true);
  }
  return result.get();
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  // With the error code, a folder that does not exist yields an empty set instead of an exception.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Every entry of the test's folder outside the data folder, with what it is: a file's digest,
// a link's target, or "folder". The server's request log is left out: it grows.
std::map<fs::path, std::string> outside_the_data_folder(const Download& d) {
  std::map<fs::path, std::string> entries;
  const fs::path data = d.folder.path() / "data";
  // The iterator is advanced by hand because disable_recursion_pending has to be called on it to
  // keep the walk out of the data folder.
  auto entry = fs::recursive_directory_iterator(d.folder.path());
  for (; entry != fs::recursive_directory_iterator(); ++entry) {
    const fs::path& path = entry->path();
    if (path == data) {
      entry.disable_recursion_pending();
    } else if (entry->is_symlink()) {
      entries[path] = "link to " + fs::read_symlink(path).string();
    } else if (entry->is_directory()) {
      entries[path] = "folder";
    } else if (path.filename() != "requests.log") {
      entries[path] = "file " + sha256_of(read_file(path));
    }
  }
  return entries;
}

// The model folder is a real folder holding exactly the files of a valid model, and the models
// folder holds nothing else but the names in `beside` and the other instances' folders.
void expect_valid_model_folder(const Download& d, std::set<std::string> beside = {}) {
  for (const auto& other : d.other_instances) beside.insert(other.path().filename().string());
  EXPECT_TRUE(models_installed(d.models_dir, d.model.files));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(d.models_dir)));
  std::set<std::string> files;
  for (const auto& file : d.model.files) {
    files.insert(std::string(local_file_name(file.name)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d.models_dir / *files.rbegin())));
  }
  EXPECT_EQ(names_in(d.models_dir), files);
  beside.insert(d.models_dir.filename().string());
  EXPECT_EQ(names_in(d.models_dir.parent_path()), beside);
}

// Whether the process has ended: gone, or a zombie that nobody has reaped yet.
bool process_ended(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold a ')', so the last one is searched
  // for. In "4242 (curl) S 1" it is at index 10, and the state letter is two further on, at 12.
  // Text without a ')' means that the process is gone.
  const size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || stat.substr(name_end + 2, 1) == "Z";
}

// The condition is tried before the clock is looked at, so it runs at least once even with a
// timeout of zero.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (!condition()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The staging folder that has received part of the tokenizer, or none yet.
fs::path fetching_folder(const Download& d) {
  for (const auto& staging : d.staging_folders()) {
    std::error_code error;
    if (fs::file_size(staging / "tokenizer.json", error) > 0 && !error) return staging;
  }
  return {};
}

// A "curl" in the test's folder "bin" that runs `first` in the shell and then the real curl with
// its arguments and `redirection`. Gives that folder, for PATH.
fs::path wrap_curl(const Download& d, const std::string& first,
                   const std::string& redirection = {}) {
  const fs::path bin = d.folder.path() / "bin";
  auto curl = find_program("curl");
  if (!curl) {
    ADD_FAILURE() << "no curl";
    return bin;
  }
  write_file(bin / "curl",
             "#!/bin/sh\n" + first + "exec '" + curl->string() + "' \"$@\"" + redirection + "\n");
  fs::permissions(bin / "curl", fs::perms::owner_all);
  return bin;
}

// Where the killed program fetches from: a copy of the model that the server sends so slowly
// that its curl would go on for many seconds after the program.
constexpr const char* SLOW_SOURCE = "/slow";  // served from root() / "slow"
const ServerFault SLOW_SOURCE_TOKENIZER{"/slow/tokenizer.json",
                                        R"({"kind":"slow","chunk":1024,"delay":0.2})"};

// A program downloading into the same model folder, killed (SIGKILL) while its curl writes; its
// curl must end with it. Its staging folder stays behind for the next run to remove.
void kill_a_download_mid_transfer(Download& d) {
  for (size_t i = 0; i < d.model.files.size(); ++i) {
    write_file(d.server.root() / "slow" / d.model.files[i].name, d.model.contents[i]);
  }
  const fs::path pid_file = d.folder.path() / "curl-pid";
  const fs::path bin = wrap_curl(d, "echo $$ > '" + pid_file.string() + "'\n");
  std::optional<ChildProcess> program;
  {
    ScopedEnv search_path("PATH", bin.string());
    const std::string slow = d.server.origin() + SLOW_SOURCE;
    auto started = spawn_program(PENDREL_DOWNLOAD_CHILD, {d.models_dir.string(), slow, slow});
    ASSERT_TRUE(started) << started.error();
    program.emplace(std::move(*started));
  }
  fs::path staging;
  ASSERT_TRUE(wait_until(
      [&] {
        staging = fetching_folder(d);
        return !staging.empty();
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(staging.filename().string().starts_with("opus-mt-zh-en.part-" +
                                                      std::to_string(program->pid()) + "-"));
  const pid_t curl_pid = std::stoi(read_file(pid_file));
  ASSERT_TRUE(program->kill());
  ASSERT_TRUE(program->wait());
  EXPECT_TRUE(wait_until([&] { return process_ended(curl_pid); }, std::chrono::seconds(2)))
      << "curl outlived the program";
  EXPECT_TRUE(fs::exists(staging));
}

// `folder` as a file system of its own with `room` bytes. It is mounted in a mount namespace of
// this thread's own, which the threads and programs it starts share and the machine never sees.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, uint64_t room) : folder_(folder) {
    static const bool own_mounts =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    fs::create_directories(folder);
    const std::string options = "size=" + std::to_string(room);
    mounted_ = own_mounts && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

// Writes tens of megabytes within one progress interval.
constexpr const char* ENDLESS_AT_LOOPBACK_SPEED = R"({"kind":"endless","chunk":65536,"delay":0})";

TEST(Download, FaultsAndLeftoversEndInAValidFolderWithNothingWrittenOutsideIt) {
  auto link_in_place_at_first_value = std::make_shared<std::optional<bool>>();
  // A process that runs, and the staging name of this one's before they had a random part.
  const std::string running_process_name = "opus-mt-zh-en.part-" + std::to_string(::getppid());
  const std::string former_name = "opus-mt-zh-en.part-" + std::to_string(::getpid());
  struct Case {
    const char* what;
    std::vector<ServerFault> faults;
    std::function<void(Download&)> before;
    const char* refetched;                    // the one file that the hub sends again, if any
    std::set<std::string> beside = {};        // left in the models folder beside the model folder
    std::optional<uint64_t> free_space = {};  // the data folder a small disk with this much room
    bool ended_by_the_program = false;  // curl never ends an attempt itself: it reports nothing
  } cases[] = {
      {"HTTP error", {}, [](Download& d) { fs::remove(d.server.first_file(ENCODER)); }, ENCODER},
      {"truncated transfer", {{first_request(TOKENIZER), R"({"kind":"truncate"})"}}, {}, TOKENIZER},
      {"endless body without a length",
       {{first_request(TOKENIZER), R"({"kind":"endless","chunk":16384,"delay":0.001})"}},
       {},
       TOKENIZER},
      {"the decoder longer than its size and without a length, then the connection closes",
       {{first_request(DECODER), R"({"kind":"overlong","extra":100})"}},
       {},
       DECODER},
      {"endless body at loopback speed onto a data folder with 1 MiB free",
       {{first_request(TOKENIZER), ENDLESS_AT_LOOPBACK_SPEED}},
       {},
       TOKENIZER,
       {},
       1 << 20},
      {"endless body at loopback speed onto a data folder with the files' sizes and 8 MiB free",
       {{first_request(ENCODER), ENDLESS_AT_LOOPBACK_SPEED}},
       {},
       ENCODER,
       {},
       FixtureModel().total + (8 << 20),
       true},
      {"a program killed during a transfer, then a fresh run",
       {SLOW_SOURCE_TOKENIZER},
       kill_a_download_mid_transfer,
       nullptr},
      {"another instance's staging folder",
       {},
       [](Download& d) {
         fs::create_directories(d.models_dir.parent_path());
         auto other = create_owned_folder(d.models_dir.string() + ".part-1-");
         ASSERT_TRUE(other) << other.error();
         write_file(other->path() / "tokenizer.json", "its");
         d.other_instances.push_back(std::move(*other));
       },
       nullptr},
      {"a staging folder named after a process that runs, held by no one",
       {},
       [&](Download& d) {
         write_file(d.models_dir.parent_path() / running_process_name / "tokenizer.json", "its");
       },
       nullptr},
      {"staging folder planted as a link",
       {},
       [&](Download& d) {
         fs::create_directories(d.models_dir.parent_path());
         fs::create_directory(d.folder.path() / "elsewhere");
         fs::create_directory_symlink(d.folder.path() / "elsewhere",
                                      d.models_dir.parent_path() / former_name);
       },
       nullptr},
      {"staging file planted as a link",
       {},
       [&](Download& d) {
         const fs::path leftover = d.models_dir.parent_path() / former_name;
         write_file(d.folder.path() / "victim", "not to be overwritten");
         fs::create_directories(leftover);
         fs::create_symlink(d.folder.path() / "victim", leftover / TOKENIZER);
       },
       nullptr},
      {"model folder a link to nothing",
       {},
       [&](Download& d) {
         fs::create_directories(d.models_dir.parent_path());
         fs::create_directory_symlink(d.folder.path() / "gone", d.models_dir);
         d.progress->on_value = [&d, seen = link_in_place_at_first_value](uint64_t) {
           if (!*seen) {
             *seen = fs::is_symlink(d.models_dir) || !fs::is_symlink(invalid_dir(d.models_dir));
           }
         };
       },
       nullptr,
       {"opus-mt-zh-en.invalid-" + std::to_string(::getpid())}},
  };
  std::vector<std::string> not_run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Download d(c.faults);
    std::optional<SmallDisk> disk;
    if (c.free_space) {
      disk.emplace(d.folder.path() / "data", *c.free_space);
      if (!disk->mounted()) {
        not_run.push_back(c.what);
        continue;
      }
    }
    const fs::path curl_errors = d.folder.path() / "curl-errors";
    std::optional<ScopedEnv> search_path;
    if (c.ended_by_the_program) {
      write_file(curl_errors, "");
      search_path.emplace("PATH", wrap_curl(d, "", " 2>>'" + curl_errors.string() + "'").string());
    }
    if (c.before) c.before(d);
    if (::testing::Test::HasFatalFailure()) return;
    const size_t earlier_requests = d.server.requests().size();
    const auto outside = outside_the_data_folder(d);
    Status result = run_with_deadline(d);
    ASSERT_TRUE(result) << result.error();
    expect_valid_model_folder(d, c.beside);
    EXPECT_EQ(outside_the_data_folder(d), outside);
    std::vector<std::string> expected;
    for (const char* name : {TOKENIZER, ENCODER, DECODER}) {
      expected.push_back(first_request(name));
      if (c.refetched && std::string_view(name) == c.refetched)
        expected.push_back(hub_request(name));
    }
    const auto requests = d.server.requests();
    EXPECT_EQ(std::vector(requests.begin() + earlier_requests, requests.end()), expected);
    expect_progress(d.progress->bodies(), d.model, 3);
    if (c.ended_by_the_program) {
      EXPECT_EQ(read_file(curl_errors), "") << "curl ended an attempt before the program did";
    }
  }
  // The link was set aside, as the link it was, before the first transfer.
  EXPECT_EQ(*link_in_place_at_first_value, false);
  if (!not_run.empty()) {
    std::string names;
    for (const auto& what : not_run) names += "\n  " + what;
    GTEST_SKIP() << "no small disk could be mounted (a mount namespace needs CAP_SYS_ADMIN); "
                 << "cases not run:" << names;
  }
}

// Whether a program can be started in a process id namespace of its own here.
bool pid_namespaces_work(const fs::path& unshare) {
  auto probe = spawn_program(unshare, {"--pid", "--fork", "--mount-proc", "true"});
  if (!probe) return false;
  auto code = probe->wait();
  return code && *code == 0;
}

// As sandboxed desktop programs run: each instance sees only its own process ids, and two
// instances in namespaces of their own both have the process id 1.
TEST(Download, TwoInstancesInProcessIdNamespacesBothComplete) {
  auto unshare = find_program("unshare");
  if (!unshare || !pid_namespaces_work(*unshare)) {
    GTEST_SKIP() << "unshare cannot start a program in a process id namespace of its own here "
                 << "(it needs util-linux and CAP_SYS_ADMIN)";
  }
  const struct {
    const char* what;
    bool first_sandboxed;  // the second always is
  } cases[] = {
      {"the second instance in a namespace of its own", false},
      {"both instances in namespaces of their own", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Download d(SLOW_TOKENIZER);
    auto start = [&](bool sandboxed) {
      std::vector<std::string> args{d.models_dir.string(), d.server.first_base(),
                                    d.server.hub_base()};
      if (!sandboxed) return spawn_program(PENDREL_DOWNLOAD_CHILD, args);
      args.insert(args.begin(),
                  {"--pid", "--fork", "--mount-proc", "--kill-child", PENDREL_DOWNLOAD_CHILD});
      return spawn_program(*unshare, args);
    };
    auto first = start(c.first_sandboxed);
    ASSERT_TRUE(first) << first.error();
    // The second starts, and clears what it takes for leftovers, while the first one fetches.
    ASSERT_TRUE(wait_until([&] { return !fetching_folder(d).empty(); }, std::chrono::seconds(20)));
    auto second = start(true);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->wait().value(), 0);
    EXPECT_EQ(second->wait().value(), 0);
    expect_valid_model_folder(d);
  }
}

TEST(Download, TheStagingFolderIsOpenToItsOwnerOnly) {
  Download d;
  std::optional<fs::perms> mode;
  d.progress->on_value = [&](uint64_t) {
    if (!mode) mode = fs::status(d.staging_folders().at(0)).permissions();
  };
  ASSERT_TRUE(d.run());
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, fs::perms::owner_all);
}

TEST(Download, ProgressDropsToTheFinishedFilesWhenTheHubRefetchesAFileWithTheWrongDigest) {
  // Both slow, so that each transfer is seen part-way.
  const char* slow = R"({"kind":"slow","chunk":16384,"delay":0.08})";
  Download d({{first_request(ENCODER), slow}, {hub_request(ENCODER), slow}});
  std::string wrong = d.model.contents[1];
  wrong[wrong.size() / 2] ^= 0x5a;
  write_file(d.server.first_file(ENCODER), wrong);
  ASSERT_TRUE(d.run());
  expect_fixture_installed(d);
  EXPECT_EQ(d.server.requests(), (std::vector{first_request(TOKENIZER), first_request(ENCODER),
                                              hub_request(ENCODER), first_request(DECODER)}));
  expect_progress(d.progress->bodies(), d.model, 3);
  // The hub's attempt finds nothing of the first source's file at its target: its first value
  // is the finished tokenizer alone.
  const auto values = d.progress->values();
  const auto drop = std::ranges::adjacent_find(values, std::greater<>());
  ASSERT_NE(drop, values.end());
  EXPECT_EQ(*std::next(drop), d.model.files[0].size);
}

TEST(Download, ProgressComesOncePerPollIntervalWhileAFileIsFetched) {
  Download d(SLOW_TOKENIZER);
  std::vector<steady_clock::time_point> sent;
  d.progress->on_value = [&](uint64_t value) {
    if (value < d.model.files[0].size) sent.push_back(steady_clock::now());
  };
  ASSERT_TRUE(d.run());
  ASSERT_GE(sent.size(), 2u);
  // The length is checked every few milliseconds; a message for each check would show here.
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_GT(sent[i] - sent[i - 1], POLL_INTERVAL / 2);
}

TEST(Download, BothSourcesFailingForTheDecoderDiscardsEverything) {
  Download d;
  fs::remove(d.server.first_file(DECODER));
  fs::remove(d.server.hub_file(DECODER));
  Status result = d.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not download or verify onnx/decoder_model_quantized.onnx");
  // The tokenizer and the encoder had arrived intact, which is why two totals are expected below,
  // yet they are thrown away with the rest.
  EXPECT_FALSE(d.staging_left());
  EXPECT_FALSE(fs::exists(d.models_dir));
  EXPECT_EQ(d.server.requests().back(), hub_request(DECODER));
  expect_progress(d.progress->bodies(), d.model, 2);
}

TEST(Download, PlainHttpIsRefused) {
  Download d;
  std::vector<std::string> sources;
  // Dropping the five letters of "https" leaves "://...", so each base becomes the same address
  // with "http". Curl is limited to https and gives up before it sends a request.
  for (const auto& base : d.sources()) sources.push_back("http" + base.substr(5));
  Status result = run_download(d.models_dir, d.progress, d.model.files, sources);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not download or verify tokenizer.json");
  EXPECT_TRUE(d.server.requests().empty());
}

TEST(Download, CancelDuringATransferEndsTheChildAndKeepsTheModelFolder) {
  Download d({{first_request(TOKENIZER), R"({"kind":"slow","chunk":1024,"delay":0.05})"}});
  d.model.install(d.models_dir);
  // The short decoder makes the installed model invalid, so there is something to download. A
  // cancelled run must leave even this damaged folder in place, neither replaced nor set aside.
  fs::resize_file(d.models_dir / "decoder_model_quantized.onnx", 10);
  Status result;
  std::thread download([&] { result = d.run(); });
  // A value above zero means that bytes have arrived, so the cancel meets a running curl and not
  // one still starting.
  ASSERT_TRUE(d.progress->wait_for([](uint64_t value) { return value > 0; }));
  auto cancelled_at = steady_clock::now();
  CANCEL_REQUESTED.store(true);
  // The join comes before result is read, because the other thread writes it.
  download.join();
  auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - cancelled_at);
  std::cout << "cancel to end of download: " << latency.count() << " ms\n";
  ::testing::Test::RecordProperty("cancel_latency_ms", std::to_string(latency.count()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Cancelled");
  EXPECT_LT(latency, std::chrono::seconds(3));
  EXPECT_FALSE(d.staging_left());
  EXPECT_EQ(fs::file_size(d.models_dir / "decoder_model_quantized.onnx"), 10u);
  EXPECT_EQ(read_file(d.models_dir / "tokenizer.json"), d.model.contents[0]);
  EXPECT_FALSE(fs::exists(invalid_dir(d.models_dir)));
  EXPECT_EQ(d.server.requests(), std::vector{first_request(TOKENIZER)});
  expect_progress(d.progress->bodies(), d.model, 0);
}

TEST(Download, CancelWhileTheLastFileIsVerifiedDiscardsTheFiles) {
  Download d;
  d.progress->on_value = [&](uint64_t value) {
    // At the total every byte is on disk, but the model is not in place yet. A cancel at this
    // point must still win over a complete download.
    if (value == d.model.total) CANCEL_REQUESTED.store(true);
  };
  Status result = d.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Cancelled");
  EXPECT_FALSE(d.staging_left());
  EXPECT_FALSE(fs::exists(d.models_dir));
  expect_progress(d.progress->bodies(), d.model, 3);
}

TEST(Download, ADamagedModelFolderIsSetAside) {
  Download d;
  d.model.install(d.models_dir);
  // An extra file that the download knows nothing of: finding it in the set-aside folder shows
  // that the old folder was moved whole and not repaired in place.
  write_file(d.models_dir / "old-copy", "marker");
  fs::resize_file(d.models_dir / "encoder_model_quantized.onnx", 1000);
  ASSERT_TRUE(d.run());
  EXPECT_TRUE(models_installed(d.models_dir, d.model.files));
  EXPECT_FALSE(fs::exists(d.models_dir / "old-copy"));
  const fs::path set_aside = invalid_dir(d.models_dir);
  EXPECT_EQ(set_aside.filename(), "opus-mt-zh-en.invalid-" + std::to_string(::getpid()));
  EXPECT_EQ(read_file(set_aside / "old-copy"), "marker");
  EXPECT_EQ(fs::file_size(set_aside / "encoder_model_quantized.onnx"), 1000u);
  EXPECT_FALSE(d.staging_left());
}

TEST(Download, AFolderAnotherInstanceCompletedMeanwhileIsKept) {
  Download d;
  // Plays the other instance at the last moment, when this run's own files are complete but not
  // yet moved into place. The extra file tells the two copies apart afterwards.
  d.progress->on_value = [&](uint64_t value) {
    if (value != d.model.total) return;
    d.model.install(d.models_dir);
    write_file(d.models_dir / "other-instance", "kept");
  };
  ASSERT_TRUE(d.run());
  EXPECT_TRUE(models_installed(d.models_dir, d.model.files));
  EXPECT_EQ(read_file(d.models_dir / "other-instance"), "kept");
  EXPECT_FALSE(d.staging_left());
  EXPECT_FALSE(fs::exists(invalid_dir(d.models_dir)));
}

TEST(Download, NoCurlOnTheSearchPathStopsAtTheFirstSource) {
  Download d;
  fs::create_directory(d.folder.path() / "empty-bin");
  ScopedEnv search_path("PATH", (d.folder.path() / "empty-bin").string());
  Status result = d.run();
  ASSERT_FALSE(result);
  // A missing program gives its own error, not the "Could not download or verify" text of a file
  // that both sources failed to deliver.
  EXPECT_EQ(result.error(), "program not found");
  EXPECT_TRUE(d.server.requests().empty());
  EXPECT_TRUE(d.progress->bodies().empty());
  EXPECT_FALSE(d.staging_left());
}

TEST(Download, StartsCurlWithExactlyTheThirteenArguments) {
  Download d;
  const fs::path log = d.folder.path() / "curl-args";
  const fs::path bin = wrap_curl(d, "printf '%s\\n' \"$#\" \"$@\" >> '" + log.string() + "'\n");
  ScopedEnv search_path("PATH", bin.string());
  ASSERT_TRUE(d.run());

  std::vector<std::string> logged;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) logged.push_back(line);
  ASSERT_GT(logged.size(), 12u);
  // A sibling of the model folder named after this process and a random part.
  const fs::path staging = fs::path(logged[12]).parent_path();
  const std::string named_after = "opus-mt-zh-en.part-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(staging.parent_path(), d.models_dir.parent_path());
  EXPECT_TRUE(staging.filename().string().starts_with(named_after)) << staging;
  EXPECT_EQ(staging.filename().string().size(), named_after.size() + 6) << staging;
  std::vector<std::string> expected;
  for (const auto& file : d.model.files) {
    expected.insert(
        expected.end(),
        {"13", "-q", "-fsSL", "--proto", "=https", "--connect-timeout", "12", "--max-time", "300",
         "--max-filesize", std::to_string(file.size), "-o",
         (staging / local_file_name(file.name)).string(), d.server.first_base() + "/" + file.name});
  }
  EXPECT_EQ(logged, expected);
}

TEST(Download, AStagingFolderThatCannotBeCreatedIsAnError) {
  Download d;
  // A plain file in the parent's place makes creating the folder fail for any user, which removing
  // write permission would not do for root.
  write_file(d.models_dir.parent_path(), "a file where the folder should be");
  Status result = d.run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Could not create ")) << result.error();
  EXPECT_TRUE(d.progress->bodies().empty());
  EXPECT_TRUE(d.server.requests().empty());
}

// The command body, with the data folder inside the test's folder.
struct DownloadBody : Download {
  // The base is built first, so the folder exists when the variable is set to a path in it. On
  // destruction the variable is restored before the folder goes.
  explicit DownloadBody(const std::vector<ServerFault>& faults = {})
      : Download(faults), data_home("XDG_DATA_HOME", (folder.path() / "data").string()) {}
  // The channel is a parameter so that a second, competing download can be watched apart from the
  // first.
  Status body(const std::shared_ptr<ProgressChannel>& channel) {
    return download_body(channel, model.files, sources());
  }
  ScopedEnv data_home;
};

TEST(DownloadBody, ASecondDownloadIsRefusedWhileOneRuns) {
  DownloadBody d(SLOW_TOKENIZER);
  Status first;
  std::thread download([&] { first = d.body(d.progress); });
  // Any value will do: the first download has then passed the point where it claims the flag, so
  // the second call is certain to be the one refused.
  ASSERT_TRUE(d.progress->wait_for([](uint64_t) { return true; }));
  auto second_progress = std::make_shared<ProgressChannel>();
  Status second = d.body(second_progress);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Download in progress");
  EXPECT_FALSE(CANCEL_REQUESTED.load());
  download.join();
  EXPECT_TRUE(first);
  expect_fixture_installed(d);
  expect_progress(d.progress->bodies(), d.model, 3);
  EXPECT_TRUE(second_progress->bodies().empty());
  EXPECT_FALSE(DOWNLOADING.load());
}

TEST(DownloadBody, ARefusedSecondDownloadLeavesACancelInForce) {
  DownloadBody d(SLOW_TOKENIZER);
  Status first;
  std::thread download([&] { first = d.body(d.progress); });
  ASSERT_TRUE(d.progress->wait_for([](uint64_t) { return true; }));
  CANCEL_REQUESTED.store(true);
  // A download that starts clears an old cancel. If the refused call did so before noticing the
  // running one, the cancel meant for that one would be lost and it would finish normally.
  EXPECT_EQ(d.body(std::make_shared<ProgressChannel>()).error(), "Download in progress");
  EXPECT_TRUE(CANCEL_REQUESTED.load());
  download.join();
  EXPECT_EQ(first.error(), "Cancelled");
  EXPECT_FALSE(DOWNLOADING.load());
}

TEST(DownloadBody, AnUnresolvableFolderTouchesNeitherFlag) {
  DownloadBody d;
  // Both variables must go, since HOME would otherwise supply the usual fallback. They replace the
  // fixture's value for this test and are restored in reverse order.
  ScopedEnv no_data_home("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  // Set beforehand so that a body which clears the flag before it has found its folder is caught.
  CANCEL_REQUESTED.store(true);
  Status result = d.body(d.progress);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), models_dir().error());
  EXPECT_TRUE(CANCEL_REQUESTED.load());
  EXPECT_FALSE(DOWNLOADING.load());
  EXPECT_EQ(download_command(d.progress).error(), models_dir().error());
}

// Dispatches "download" through a shell whose tasks run on threads of their own; the body runs
// the fixture download and notes the thread it ran on.
Result<nlohmann::json> dispatch_download(DownloadBody& d, ThreadedShell& pool,
                                         std::thread::id& body_thread) {
  // The hook holds references to d and to the caller's body_thread, so the download has to finish
  // while both still exist.
  core_hooks().download_models = [&](ChannelHandle progress) {
    body_thread = std::this_thread::get_id();
    return download_body(std::move(progress), d.model.files, d.sources());
  };
  std::vector<Result<nlohmann::json>> replies;
  EXPECT_TRUE(dispatch_command({"download",
                                {{"progress", "channel:0"}},
                                [&](Result<nlohmann::json> reply) { replies.push_back(reply); }},
                               pool.shell.shell));
  // The reply and the thread id are written on another thread; the join makes them complete before
  // they are read.
  pool.join();
  EXPECT_EQ(replies.size(), 1u);
  return replies.empty() ? Result<nlohmann::json>(Error{"no reply"}) : replies.front();
}

TEST(DownloadCommand, AnEarlierCancelDoesNotStopTheNextDownload) {
  CoreDoubles doubles;
  DownloadBody d;
  ThreadedShell pool;
  // Leaves the flag set with no download running. The dispatched download has to clear it when it
  // starts, or it would end as cancelled at once.
  EXPECT_EQ(call_command(pool.shell, "cancel_download", nlohmann::json::object())->dump(), "null");
  EXPECT_TRUE(CANCEL_REQUESTED.load());
  std::thread::id body_thread;
  auto reply = dispatch_download(d, pool, body_thread);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), "null");
  EXPECT_NE(body_thread, std::this_thread::get_id());
  expect_fixture_installed(d);
  // Progress is read from the channel that the shell made for the command's "progress" argument;
  // the fixture's own channel takes no part here.
  expect_progress(pool.shell.channels[0]->bodies(), d.model, 3);
}

TEST(DownloadCommand, RepliesWithTheErrorText) {
  CoreDoubles doubles;
  DownloadBody d;
  fs::remove(d.server.first_file(DECODER));
  fs::remove(d.server.hub_file(DECODER));
  ThreadedShell pool;
  std::thread::id body_thread;
  auto reply = dispatch_download(d, pool, body_thread);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Could not download or verify onnx/decoder_model_quantized.onnx");
  EXPECT_NE(body_thread, std::this_thread::get_id());
}

}  // namespace
