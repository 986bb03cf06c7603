/*
 * Tests the check that decides whether the translation model is installed, from hashing one file
 * up to the command that reports the answer as JSON. Real files are written to temporary folders,
 * and an inotify watch shows which of them the check opened or read, so the tests pin its early
 * exits as well as its result. Folder lookup depends on environment variables, which are set per
 * scope and must be in place before the model is installed or looked up.
 */
#include "model_store/installed_check.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "model_store/download.h"
#include "platform/paths.h"
#include "tests/model_store/support.h"
#include "tests/support/core_doubles.h"

namespace {

// Which files of one folder were opened and which were read, as the kernel saw it.
class FolderWatch {
 public:
  // IN_NONBLOCK is what ends the loop in collect(): once the queue is empty, read() returns -1
  // instead of waiting. The watch covers only direct children of the folder, not files in its
  // sub-folders.
  explicit FolderWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS), 0);
  }
  ~FolderWatch() { ::close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Collects the events queued so far; the kernel queues them during the calls that cause them.
  void collect() {
    // Events are cast in place from this buffer, so it needs their alignment.
    alignas(inotify_event) char buffer[16384];
    ssize_t count;
    while ((count = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + count;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        // Events about the watched folder itself carry no name (len is 0) and are stored as an
        // empty string.
        std::string name = event->len ? event->name : "";
        if (event->mask & IN_OPEN) opened.insert(name);
        if (event->mask & IN_ACCESS) read.insert(name);
        // Records vary in length: len counts the name with its padding, so the next event starts
        // right after it.
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

  // Sets, so repeated opens or reads of one file count once, and results add up over several
  // collect() calls.
  std::set<std::string> opened;
  std::set<std::string> read;

 private:
  int fd_;
};

const char* SHA256_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* SHA256_EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* SHA256_MILLION_A = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// The text is appended to, not replaced, as the "x:" case shows. Small bytes keep their leading
// zero: 0x0a gives "0a".
TEST(DigestHex, AppendsTwoLowercaseDigitsPerByte) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::string text;
    std::string expected;
  } cases[] = {
      {{}, "", ""},
      {{0x00, 0x0a, 0xff, 0x10}, "", "000aff10"},
      {{0xab, 0xcd, 0xef, 0x09}, "x:", "x:abcdef09"},
  };
  for (auto& c : cases) {
    digest_hex(c.bytes, c.text);
    EXPECT_EQ(c.text, c.expected);
  }
}

// Only whole "onnx/" parts at the very front go: "onnx/onnx/f" becomes "f", while
// "models/onnx/x.onnx" and "onnxx/y" stay as they are.
TEST(LocalFileName, StripsEveryLeadingOnnxPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"tokenizer.json", "tokenizer.json"},
      {"onnx/encoder_model_quantized.onnx", "encoder_model_quantized.onnx"},
      {"onnx/onnx/decoder_model_quantized.onnx", "decoder_model_quantized.onnx"},
      {"models/onnx/x.onnx", "models/onnx/x.onnx"},
      {"onnxx/y", "onnxx/y"},
  };
  for (const auto& [name, local] : cases) EXPECT_EQ(local_file_name(name), local) << name;
}

// A million bytes is 15 full buffers of 65,536 plus a last one of 16,960, so this covers both
// repeated and partial reads. The empty file must pass too, with size 0.
TEST(VerifyModelFile, MatchesKnownDigests) {
  TempFolder folder;
  const std::pair<std::string, const char*> cases[] = {
      {"abc", SHA256_ABC},
      {"", SHA256_EMPTY},
      {std::string(1000000, 'a'), SHA256_MILLION_A},  // many reads of the 64 KiB buffer
  };
  for (const auto& [content, digest] : cases) {
    write_file(folder.path() / "f", content);
    EXPECT_TRUE(verify_model_file(folder.path() / "f", content.size(), digest)) << digest;
  }
}

TEST(VerifyModelFile, RefusesAndReadsOnlyWhenTheLengthMatches) {
  TempFolder folder;
  const std::string content(100000, 'q');
  const std::string digest = sha256_of(content);
  std::string changed = content;
  // Keeps the length at 100,000, so only the digest can reveal the change.
  changed[54321] = 'r';
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  fs::create_directory(folder.path() / "dir");

  // A length mismatch must be refused without reading a byte; with the right length the content is
  // read and the digest decides. The digest comparison is exact, so capitals or 63 of the 64
  // digits fail.
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: the file does not exist
    uint64_t size;
    std::string digest;
    bool expected;
    bool read;
  } cases[] = {
      {"exact", content, content.size(), digest, true, true},
      {"one byte longer", content + "x", content.size(), digest, false, false},
      {"one byte shorter", content.substr(1), content.size(), digest, false, false},
      {"one byte changed", changed, content.size(), digest, false, true},
      {"digest in capitals", content, content.size(), upper, false, true},
      {"digest cut short", content, content.size(), digest.substr(0, 63), false, true},
      {"missing", std::nullopt, content.size(), digest, false, false},
  };
  for (const auto& c : cases) {
    // Clears the previous round's file, which the "missing" case would otherwise find. Removing an
    // absent file is not an error, so the first round passes.
    fs::remove(folder.path() / "f");
    if (c.content) write_file(folder.path() / "f", *c.content);
    // Starts after the file is written, so that the test's own access is not recorded.
    FolderWatch watch(folder.path());
    EXPECT_EQ(verify_model_file(folder.path() / "f", c.size, c.digest), c.expected) << c.what;
    watch.collect();
    EXPECT_EQ(watch.read.count("f"), c.read ? 1u : 0u) << c.what;
  }
  // Only regular files count; a FIFO with no writer must not block the check.
  struct stat dir {};
  ASSERT_EQ(::stat((folder.path() / "dir").c_str(), &dir), 0);
  // Passing the folder's own size rules out a length mismatch as the reason for refusal.
  EXPECT_FALSE(verify_model_file(folder.path() / "dir", dir.st_size, digest));
  ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
  // Size 0 and the digest of empty content would fit a FIFO, so only its file type can make this
  // false.
  EXPECT_FALSE(verify_model_file(folder.path() / "fifo", 0, SHA256_EMPTY));
}

// The opened set shows where the check stopped. A truncated encoder is still opened, but the
// decoder after it is not; a missing first file leaves the set empty.
TEST(ModelsInstalled, ChecksEveryFileInOrderUpToTheFirstFailure) {
  const FixtureModel model;
  const std::string tokenizer = "tokenizer.json";
  const std::string encoder = "encoder_model_quantized.onnx";
  const std::string decoder = "decoder_model_quantized.onnx";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    bool expected;
    std::set<std::string> opened;
  } cases[] = {
      {"complete", [](const fs::path&) {}, true, {tokenizer, encoder, decoder}},
      {"extra files are ignored",
       [](const fs::path& dir) {
         write_file(dir / "README.md", "x");
         write_file(dir / "onnx" / "other.onnx", "y");
       },
       true,
       {tokenizer, encoder, decoder}},
      {"first file missing", [&](const fs::path& dir) { fs::remove(dir / tokenizer); }, false, {}},
      {"encoder truncated",
       [&](const fs::path& dir) { fs::resize_file(dir / encoder, 1000); },
       false,
       {tokenizer, encoder}},
      {"files in an onnx sub-folder",
       [&](const fs::path& dir) {
         fs::create_directory(dir / "onnx");
         // The check looks for the files directly in the model folder, so it fails at the encoder
         // after opening only the tokenizer.
         fs::rename(dir / encoder, dir / "onnx" / encoder);
         fs::rename(dir / decoder, dir / "onnx" / decoder);
       },
       false,
       {tokenizer}},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    model.install(folder.path());
    c.damage(folder.path());
    // Created after install and damage, whose own opens would otherwise land in the set.
    FolderWatch watch(folder.path());
    EXPECT_EQ(models_installed(folder.path(), model.files), c.expected) << c.what;
    watch.collect();
    EXPECT_EQ(watch.opened, c.opened) << c.what;
  }
  TempFolder folder;
  // A folder that does not exist counts as not installed.
  EXPECT_FALSE(models_installed(folder.path() / "absent", model.files));
}

TEST(ModelFiles, HoldTheModelsNamesSizesAndWellFormedDigests) {
  const std::pair<const char*, uint64_t> expected[] = {
      {"tokenizer.json", 6381339},
      {"onnx/encoder_model_quantized.onnx", 52899742},
      {"onnx/decoder_model_quantized.onnx", 59842102},
  };
  uint64_t total = 0;
  // Both lists are walked by one index, so order matters and a new model file needs its own row in
  // expected.
  for (size_t i = 0; i < MODEL_FILES.size(); ++i) {
    EXPECT_EQ(MODEL_FILES[i].name, expected[i].first);
    EXPECT_EQ(MODEL_FILES[i].size, expected[i].second);
    EXPECT_EQ(MODEL_FILES[i].sha256.size(), 64u);
    // Lowercase is required because the file check compares digests exactly; a capital digit here
    // would make a good file fail.
    EXPECT_EQ(MODEL_FILES[i].sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    total += MODEL_FILES[i].size;
  }
  EXPECT_EQ(total, 119123183u);
  EXPECT_TRUE(MODEL_BASE_URLS[0].starts_with("https://"));
  EXPECT_TRUE(MODEL_BASE_URLS[0].ends_with("/models/Tavrenn/opus-mt-zh-en/resolve/master"));
  const std::string hub_path = "/Tavrenn/opus-mt-zh-en/resolve/";
  size_t at = MODEL_BASE_URLS[1].find(hub_path);
  ASSERT_NE(at, std::string::npos);
  std::string revision = MODEL_BASE_URLS[1].substr(at + hub_path.size());
  // Forty hex digits is the form of a full Git commit id, so this address must name a fixed
  // revision; a branch name such as "master" fails.
  EXPECT_EQ(revision.size(), 40u);
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// XDG_DATA_HOME counts only if it is an absolute path. Unset, empty or relative, it gives way to
// .local/share under HOME, and if HOME is no absolute path either, the result is an error.
TEST(ModelsDir, FollowsTheLocalDataFolder) {
  struct Case {
    std::optional<std::string> data_home;
    std::optional<std::string> home;
    std::string expected;  // the folder, or "error"
  } cases[] = {
      {"/data", "/home/u", "/data/com.brimsto.desktop/models/opus-mt-zh-en"},
      {std::nullopt, "/home/u", "/home/u/.local/share/com.brimsto.desktop/models/opus-mt-zh-en"},
      {"", "/home/u", "/home/u/.local/share/com.brimsto.desktop/models/opus-mt-zh-en"},
      {"relative/data", "/home/u", "/home/u/.local/share/com.brimsto.desktop/models/opus-mt-zh-en"},
      {std::nullopt, std::nullopt, "error"},
      {"", "relative/home", "error"},
  };
  for (const auto& c : cases) {
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    ScopedEnv home("HOME", c.home);
    auto dir = models_dir();
    auto data = local_data_dir();
    if (c.expected == "error") {
      ASSERT_FALSE(dir);
      ASSERT_FALSE(data);
      // models_dir() hands on the error of local_data_dir() unchanged.
      EXPECT_EQ(dir.error(), data.error());
      EXPECT_FALSE(dir.error().empty());
    } else {
      ASSERT_TRUE(dir) << dir.error();
      EXPECT_EQ(dir->string(), c.expected);
      EXPECT_EQ(dir->filename(), "opus-mt-zh-en");
      EXPECT_EQ(dir->extension(), "");
    }
  }
}

TEST(ResourceDir, IsTheExecutablesFolder) {
  auto executable = executable_path();
  auto resources = resource_dir();
  ASSERT_TRUE(executable && resources);
  EXPECT_TRUE(executable->is_absolute());
  // Ties the test to the name of its binary: renaming the build target means changing this string.
  EXPECT_EQ(executable->filename(), "model_store_test");
  EXPECT_EQ(*resources, executable->parent_path());
}

TEST(RunInstalledCheck, ResolvesTheFolderAndChecksIt) {
  const FixtureModel model;
  TempFolder data;
  ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
  // The star unwraps the result: an absent model is a successful answer of false, not an error.
  EXPECT_FALSE(*run_installed_check(model.files));
  EXPECT_FALSE(*installed_command());
  model.install(*models_dir());
  EXPECT_TRUE(*run_installed_check(model.files));
  EXPECT_FALSE(*installed_command());  // the built-in digests are not the fixture's

  // Shadows the earlier setting until the test ends; the scopes then unwind in reverse order.
  ScopedEnv no_data_home("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  auto answer = run_installed_check(model.files);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), models_dir().error());
}

TEST(InstalledCommand, RepliesFromTheBlockingPool) {
  CoreDoubles doubles;
  const FixtureModel model;
  TempFolder data;
  ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
  model.install(*models_dir());

  std::thread::id body_thread;
  auto run = [&](std::function<Result<bool>()> body) {
    // Wraps the body in the hook that the command calls, to note the thread it runs on.
    core_hooks().models_installed = [&, body] {
      body_thread = std::this_thread::get_id();
      return body();
    };
    std::vector<Result<nlohmann::json>> replies;
    ThreadedShell pool;
    EXPECT_TRUE(dispatch_command({"installed", nlohmann::json::object(),
                                  [&](Result<nlohmann::json> reply) { replies.push_back(reply); }},
                                 pool.shell.shell));
    // The worker writes body_thread and replies without a lock, so both may be read only after
    // this join.
    pool.join();
    EXPECT_NE(body_thread, std::this_thread::get_id());
    EXPECT_EQ(replies.size(), 1u);
    // Calling front() on an empty vector is undefined, so a lost reply becomes an error value
    // instead.
    return replies.empty() ? Result<nlohmann::json>(Error{"no reply"}) : replies.front();
  };
  EXPECT_EQ(run([&] { return run_installed_check(model.files); })->dump(), "true");
  // False because the fixture's files do not match the built-in digests.
  EXPECT_EQ(run(installed_command)->dump(), "false");
  ScopedEnv no_data_home("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  // With no data folder to resolve, the error must reach the reply unchanged rather than turn into
  // false.
  EXPECT_EQ(run(installed_command).error(), models_dir().error());
}

}  // namespace
