// The recognition worker against the real session, with doubles for the recogniser, the
// translator and the installed check. Doubles report through one probe that the tests await.
#include "recognition/worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/session.h"
#include "tests/support/core_doubles.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const Languages EN_ZH{Language::English, Language::Chinese};
const Languages ZH_EN{Language::Chinese, Language::English};
const Languages EN_NONE{Language::English, std::nullopt};
const fs::path RESOURCE_MODELS = "/opt/pendrel/models";  // as CoreDoubles resolves it
const fs::path DOWNLOADED = "/data/models/opus-mt-zh-en";
const std::string FAILED = std::string(INFERENCE_FAILED_STATUS);

struct TranslatorBuild {
  fs::path runtime_dir, model_dir;
  int live_before;  // translators alive when this one was built
};

// What the doubles do and what they saw.
struct ProbeState {
  bool load_open = true;
  // The list is indexed by the order in which loads begin, so an entry stays with its worker even
  // if several loads are held and released together.
  std::vector<std::optional<std::string>> load_errors;  // per load, in order; none beyond: success
  int loads = 0;
  // Transcription i returns only once i is below this number: 0 holds the first one, 1 lets the
  // first through and holds the second. The default holds none.
  size_t transcribes_released = std::numeric_limits<size_t>::max();
  std::vector<std::pair<size_t, std::string>> transcribes;  // samples and language
  // Called with the probe's mutex held, so a replacement must not call update, await or messages.
  std::function<Result<std::string>(size_t samples)> text_for = [](size_t samples) {
    return Result<std::string>("heard " + std::to_string(samples));
  };
  std::optional<std::string> build_error, translate_error;
  std::vector<TranslatorBuild> builds;
  int live_translators = 0;
  std::vector<std::string> translated;
  bool installed = true;
  std::vector<fs::path> installed_checks;
  // A worker counts as started before its session does and as finished after its thread body
  // returns; the fixture's destructor waits until both are equal.
  int workers_started = 0, workers_finished = 0;
  std::vector<json> messages[2];  // per output channel
};

// The state under one lock; every change wakes the awaiting test.
struct Probe : ProbeState {
  std::mutex mutex;
  std::condition_variable changed;

  // The predicate runs with the mutex held, so it reads the fields directly and must not call a
  // helper that locks again. A timeout is a fatal failure, but it returns only from this function
  // and the calling test goes on.
  template <class Predicate>
  void await(Predicate predicate) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), predicate)) << "timed out";
  }
  // Notifies under the lock: a worker's last update may be followed at once by the end of the
  // test and of the probe.
  template <class Change>
  void update(Change change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  }
};

class ProbeChannel : public MessageChannel {
 public:
  ProbeChannel(Probe& probe, int index) : probe_(probe), index_(index) {}
  Status send(std::string body) override {
    probe_.update([&] { probe_.messages[index_].push_back(json::parse(body)); });
    return {};
  }

 private:
  Probe& probe_;
  int index_;
};

// Counts a translator as gone when its last copy is destroyed. The destructor takes the probe's
// lock, so that last copy must not be dropped by code already holding it.
struct LiveTranslator {
  Probe* probe;
  ~LiveTranslator() {
    probe->update([this] { probe->live_translators -= 1; });
  }
};

class WorkerTest : public ::testing::Test {
 protected:
  // CoreDoubles has already installed a worker body that does nothing; this puts the real one
  // back, wrapped, and replaces only what the worker calls.
  WorkerTest() {
    saved_hooks_ = worker_hooks();
    core_hooks().caption_worker_thread = [this](uint64_t session, fs::path resources,
                                                fs::path models) {
      caption_worker_thread(session, std::move(resources), std::move(models));
      // Counted after the real body returns, so a test that has awaited this sees everything the
      // worker printed or sent.
      probe.update([&] { probe.workers_finished += 1; });
    };
    auto& hooks = worker_hooks();
    hooks.recogniser_load = [this](const fs::path&) { return load(); };
    hooks.translator_new = [this](const fs::path& runtime, const fs::path& model) {
      return build_translator(runtime, model);
    };
    hooks.models_installed = [this](const fs::path& folder) {
      std::lock_guard lock(probe.mutex);
      probe.installed_checks.push_back(folder);
      return probe.installed;
    };
  }

  // The order matters. Both gates open first, as a worker held in a double could never finish;
  // then the session stops, and the hooks are restored only when no worker is left that could use
  // them or the probe.
  ~WorkerTest() override {
    probe.update([&] {
      probe.load_open = true;
      probe.transcribes_released = std::numeric_limits<size_t>::max();
    });
    stop_session();
    probe.await([&] { return probe.workers_finished == probe.workers_started; });
    worker_hooks() = saved_hooks_;
  }

  void start(uint64_t session, Languages pair, int channel = 0, bool cc = false) {
    probe.update([&] { probe.workers_started += 1; });
    ASSERT_TRUE(start_session(cc, session, pair, std::make_shared<ProbeChannel>(probe, channel)));
  }

  // Queues a job as the ingest does; its sample count identifies it in the rows. False when no
  // session runs.
  static bool queue_job(size_t lane, uint64_t utterance, bool final, size_t samples) {
    SessionLock lock;
    if (!lock.session()) return false;
    lock.session()->jobs.push_back(
        CaptionJob{lane, std::vector<float>(samples, 0.0f), utterance, final});
    WORKER_WAKE.notify_all();
    return true;
  }
  void push_job(size_t lane, uint64_t utterance, bool final, size_t samples) {
    ASSERT_TRUE(queue_job(lane, utterance, final, samples));
  }

  // Waits for at least this many messages. A test that needs an exact number compares the list
  // afterwards.
  void await_messages(size_t count, int channel = 0) {
    probe.await([&] { return probe.messages[channel].size() >= count; });
  }
  void await_transcribes(size_t count) {
    probe.await([&] { return probe.transcribes.size() >= count; });
  }
  void await_workers_finished(int count) {
    probe.await([&] { return probe.workers_finished >= count; });
  }
  std::vector<json> messages(int channel = 0) {
    std::lock_guard lock(probe.mutex);
    return probe.messages[channel];
  }
  // The count is a running total since the probe was last reset, not an increment: after 1, a call
  // with 2 frees just one more transcription.
  void release_transcribes(size_t count) {
    probe.update([&] { probe.transcribes_released = count; });
  }

  // The id combines token and utterance as token * 1000000 + utterance, so token 4 and utterance 2
  // give 4000002. The rev equals the job's sample count, which is why tests give each job a
  // different length.
  static json row(uint64_t id, uint64_t rev, const std::string& text, bool final,
                  std::optional<std::string> translation = std::nullopt) {
    return {{"id", id},
            {"rev", rev},
            {"text", text},
            {"translation", translation ? json(*translation) : json(nullptr)},
            {"final", final}};
  }
  static json row_message(uint64_t session, uint64_t token, const char* source, json row) {
    return {{"session", session}, {"token", token}, {"source", source}, {"row", row}};
  }
  // A status carries token 0 whatever tokens the sources were selected with.
  static json status_message(uint64_t session, const char* source) {
    return {{"session", session}, {"token", 0}, {"source", source}, {"status", FAILED}};
  }

  // Declared before the probe, so it is built first and destroyed last; the constructor's body can
  // then override the hooks it installed.
  CoreDoubles doubles;
  Probe probe;
  WorkerHooks saved_hooks_;

 private:
  Result<TranscribeAudio> load() {
    std::unique_lock lock(probe.mutex);
    // The index is taken before the wait, so it reflects the order of arrival and not the order of
    // waking.
    size_t index = static_cast<size_t>(probe.loads++);
    probe.changed.notify_all();
    probe.changed.wait(lock, [&] { return probe.load_open; });
    if (index < probe.load_errors.size() && probe.load_errors[index]) {
      return Error{*probe.load_errors[index]};
    }
    return TranscribeAudio([this](std::span<const float> samples, std::string_view language) {
      std::unique_lock lock(probe.mutex);
      size_t index = probe.transcribes.size();
      // Recorded before the wait, so await_transcribes returns while the job is still in the
      // worker's hands. Tests use that moment to queue more jobs or change the session.
      probe.transcribes.emplace_back(samples.size(), std::string(language));
      probe.changed.notify_all();
      probe.changed.wait(lock, [&] { return index < probe.transcribes_released; });
      return probe.text_for(samples.size());
    });
  }

  Result<TranslateText> build_translator(const fs::path& runtime, const fs::path& model) {
    std::lock_guard lock(probe.mutex);
    // A refused build is not recorded, so builds lists only the translators that came to exist.
    if (probe.build_error) return Error{*probe.build_error};
    // The live count is read before it is raised: the first build notes 0, and a replacement notes
    // 1 if the old translator is still held.
    probe.builds.push_back({runtime, model, probe.live_translators});
    probe.live_translators += 1;
    // The returned function shares ownership, so the count falls when the worker drops its last
    // copy. Dropping this local pointer under the lock does not run the destructor, because the
    // function still holds a share.
    auto life = std::shared_ptr<LiveTranslator>(new LiveTranslator{&probe});
    // The prefix follows from the model folder, so a translated text also shows which model the
    // worker asked for.
    std::string target = model == DOWNLOADED ? "en" : "zh";
    return TranslateText([this, life, target](const std::string& text) -> Result<std::string> {
      std::lock_guard lock(probe.mutex);
      if (probe.translate_error) return Error{*probe.translate_error};
      probe.translated.push_back(text);
      return target + "(" + text + ")";
    });
  }
};

// One final job gives two messages with the same id and rev: first the bare text, then the same
// row with its translation.
TEST_F(WorkerTest, PublishesEachRowAndTranslatesItForTheTarget) {
  start(1, EN_ZH);
  // Lane 1 is reported as "mic" and lane 0 as "system"; the token chosen here is the one that
  // enters the row id.
  ASSERT_TRUE(select_source(1, 1, 4, std::nullopt));
  push_job(1, 2, true, 16000);
  await_messages(2);
  EXPECT_EQ(
      messages(),
      (std::vector<json>{
          row_message(1, 4, "mic", row(4000002, 16000, "heard 16000", true)),
          row_message(1, 4, "mic", row(4000002, 16000, "heard 16000", true, "zh(heard 16000)")),
      }));
  EXPECT_EQ(probe.transcribes.at(0).second, "en");
  EXPECT_EQ(view_session().rows[1]->translation, "zh(heard 16000)");
}

// Four steps need three builds, because the second step repeats the first one's target. Going back
// to Chinese builds again, so a replaced translator is not kept for later.
TEST_F(WorkerTest, EachTargetChangeBuildsOneTranslatorAndReleasesTheOldOneAfter) {
  start(1, EN_ZH);
  const struct {
    Languages pair;
    const char* language;
    fs::path model_dir;
  } steps[] = {
      {EN_ZH, "en", RESOURCE_MODELS},
      {EN_ZH, "en", RESOURCE_MODELS},
      {ZH_EN, "zh", DOWNLOADED},
      {EN_ZH, "en", RESOURCE_MODELS},
  };
  size_t expected_builds = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    set_languages(1, steps[i].pair);
    push_job(0, 10 + i, true, 1000 + i);
    // Each step sends a bare row and a translated one, so step i is complete at 2 * (i + 1)
    // messages.
    await_messages(2 * (i + 1));
    EXPECT_EQ(messages().back()["row"]["translation"],
              std::string(steps[i].pair.to == Language::English ? "en" : "zh") + "(heard " +
                  std::to_string(1000 + i) + ")");
    EXPECT_EQ(probe.transcribes.at(i).second, steps[i].language);
    if (i != 1) ++expected_builds;  // the second step keeps the translator it has
    ASSERT_EQ(probe.builds.size(), expected_builds);
    EXPECT_EQ(probe.builds.back().runtime_dir, RESOURCE_MODELS);
    EXPECT_EQ(probe.builds.back().model_dir, steps[i].model_dir);
  }
  // The old translator may go after the new row is sent, so the count is awaited and not read at
  // once.
  probe.await([&] { return probe.live_translators == 1; });
  for (size_t i = 1; i < probe.builds.size(); ++i) {
    EXPECT_EQ(probe.builds[i].live_before, 1) << "the old one is released only after";
  }
  // Only the downloaded model is checked for being installed, and once here, as a single step
  // translates to English.
  EXPECT_EQ(probe.installed_checks, std::vector<fs::path>{DOWNLOADED});
}

// The id is computed in unsigned 64-bit arithmetic, so a very large token wraps round and does not
// fail.
TEST_F(WorkerTest, RowIdsWrapModulo2To64) {
  start(1, EN_NONE);
  const uint64_t token = 18446744073710;  // one above 2^64 / 1000000
  ASSERT_TRUE(select_source(1, 0, token, std::nullopt));
  push_job(0, 7, false, 320);
  await_messages(1);
  EXPECT_EQ(messages()[0]["row"]["id"], 448391u);  // 18446744073710000007 - 2^64
}

TEST_F(WorkerTest, TargetNoneTranslatesNothingAndReleasesTheHeldTranslator) {
  start(1, EN_ZH);
  push_job(0, 0, true, 100);
  await_messages(2);
  ASSERT_EQ(probe.live_translators, 1);

  set_languages(1, EN_NONE);
  push_job(0, 1, true, 200);
  push_job(0, 2, true, 300);
  // The first job gave two messages; the two jobs without a target give one each, which makes
  // four.
  await_messages(4);
  // No new build pushes the old translator out here: having no target is enough for the worker to
  // let it go.
  probe.await([&] { return probe.live_translators == 0; });
  auto sent = messages();
  EXPECT_EQ(sent[2]["row"]["rev"], 200);
  EXPECT_EQ(sent[3]["row"]["rev"], 300);
  EXPECT_TRUE(sent[3]["row"]["translation"].is_null());
  EXPECT_EQ(probe.builds.size(), 1u);
  EXPECT_EQ(probe.translated, std::vector<std::string>{"heard 100"});
}

TEST_F(WorkerTest, EmptyTextIsPublishedButNeverTranslated) {
  probe.text_for = [](size_t) { return Result<std::string>(""); };
  start(1, EN_ZH);
  push_job(0, 0, true, 100);
  push_job(0, 1, true, 200);
  await_messages(2);
  await_transcribes(2);
  // A single worker serves jobs in turn, so once the third row arrives the first two jobs are over
  // and any translation of them would have shown.
  push_job(0, 2, true, 300);
  await_messages(3);
  EXPECT_EQ(messages()[0]["row"]["text"], "");
  EXPECT_TRUE(probe.builds.empty());
}

// The gate fixes what is queued at each publish. Partial rows A and B differ only in whether a job
// waits behind them; final row C is translated although D waits.
TEST_F(WorkerTest, PartialRowsAreTranslatedOnlyWhenNoJobWaits) {
  start(1, EN_ZH);
  release_transcribes(0);
  push_job(0, 0, false, 14400);  // A
  await_transcribes(1);
  push_job(1, 0, false, 19200);  // B waits while A is published
  release_transcribes(1);
  await_transcribes(2);  // B taken: nothing waits when it is published
  release_transcribes(2);
  // A gives one message, as B was waiting, and B gives two, as nothing was.
  await_messages(3);
  push_job(0, 0, true, 20000);  // C: the final revision of A's row
  await_transcribes(3);
  push_job(1, 1, false, 33600);  // D waits while C is published
  // Frees both C and D. D was queued while C was held, so it is sure to be waiting when C is
  // published. Each gives two messages, bringing the total from three to seven.
  release_transcribes(4);
  await_messages(7);

  std::vector<std::pair<uint64_t, bool>> published;  // rev, translated
  for (const auto& m : messages()) {
    published.emplace_back(m["row"]["rev"], !m["row"]["translation"].is_null());
  }
  EXPECT_EQ(published, (std::vector<std::pair<uint64_t, bool>>{{14400, false},
                                                               {19200, false},
                                                               {19200, true},
                                                               {20000, false},
                                                               {20000, true},
                                                               {33600, false},
                                                               {33600, true}}));
}

TEST_F(WorkerTest, StalePublishesAreDroppedAndNotTranslated) {
  start(1, EN_ZH);
  ASSERT_TRUE(select_source(1, 0, 1, std::nullopt));
  release_transcribes(0);
  // Each change is made while a transcription is held, so the job was current when taken and is
  // out of date when its text returns: first by a new target language, then by a new token for its
  // source.
  const std::function<void()> make_stale[] = {
      [] {
        set_languages(1, Languages{Language::English, Language::English});
      },
      [] { ASSERT_TRUE(select_source(1, 0, 2, std::nullopt)); },
  };
  for (size_t i = 0; i < std::size(make_stale); ++i) {
    push_job(0, i, true, 100 + i);
    await_transcribes(i + 1);
    make_stale[i]();
    release_transcribes(i + 1);
  }
  push_job(0, 9, true, 999);  // served after both stale ones
  await_transcribes(3);
  release_transcribes(3);
  await_messages(2);
  auto sent = messages();
  // Jobs are served in order, so a message from either stale job would stand before these two and
  // change the count.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["row"]["rev"], 999);
  EXPECT_EQ(probe.translated, std::vector<std::string>{"heard 999"});
}

TEST_F(WorkerTest, StopWhileLoadingEndsQuietly) {
  // With the gate shut, the worker is sure to be inside the load when the session stops. The load
  // then succeeds, and the worker must still leave without a message, a line or a transcription.
  probe.load_open = false;
  CaptureStderr();
  start(1, EN_ZH);
  probe.await([&] { return probe.loads == 1; });
  stop_session();
  probe.update([&] { probe.load_open = true; });
  await_workers_finished(1);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(probe.transcribes.empty());
}

TEST_F(WorkerTest, AMissingSpeechModelEndsTheSessionWithTheFailureStatus) {
  worker_hooks().recogniser_load = saved_hooks_.recogniser_load;  // the real whisper.cpp loader
  const fs::path empty =
      fs::temp_directory_path() / ("pendrel-worker-no-model-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  // Points the real loader at an empty folder, so it fails on the absent model file without
  // needing one on the machine.
  core_hooks().resource_dir = [&] { return Result<fs::path>(empty); };
  CaptureStderr();
  // Captions are switched on so that the end of the session also has an overlay to clear, which
  // the last refresh below shows.
  start(3, EN_ZH, 0, true);
  await_workers_finished(1);
  EXPECT_EQ(GetCapturedStderr(), "Local inference: Failed to create a new whisper context.\n");
  EXPECT_EQ(messages(), (std::vector<json>{status_message(3, "system"), status_message(3, "mic")}));
  EXPECT_FALSE(view_session().running);
  EXPECT_EQ(doubles.overlay_refreshes.back(), NO_ROWS);
  fs::remove_all(empty);
}

// The model is looked for only when there is text to translate, so the row goes out bare (9 *
// 1000000 + 4 = 9000004) before the failure ends the session.
TEST_F(WorkerTest, AMissingChineseToEnglishModelPublishesUntranslatedThenFails) {
  probe.installed = false;
  CaptureStderr();
  start(2, ZH_EN);
  ASSERT_TRUE(select_source(2, 0, 6, std::nullopt));
  ASSERT_TRUE(select_source(2, 1, 9, std::nullopt));
  push_job(1, 4, true, 5000);
  await_workers_finished(1);
  EXPECT_EQ(GetCapturedStderr(), "Local inference: Invalid translation model\n");
  EXPECT_EQ(messages(), (std::vector<json>{
                            row_message(2, 9, "mic", row(9000004, 5000, "heard 5000", true)),
                            status_message(2, "system"),
                            status_message(2, "mic"),
                        }));
  EXPECT_EQ(probe.installed_checks, std::vector<fs::path>{DOWNLOADED});
  EXPECT_TRUE(probe.builds.empty());
  EXPECT_FALSE(view_session().running);
}

// Whatever fails, and whether it returns an error, throws or has an empty hook, the outcome is the
// same: one line on stderr, a status for each source and no running session.
TEST_F(WorkerTest, EveryErrorEndsTheSession) {
  const struct {
    const char* name;
    std::function<void(Probe&, WorkerHooks&)> arrange;
    Languages pair;
    const char* line;
  } cases[] = {
      {"recognition",
       [](Probe& p, WorkerHooks&) {
         p.text_for = [](size_t) {
           return Result<std::string>(Error{"Failed to run the decoder."});
         };
       },
       EN_ZH, "Failed to run the decoder."},
      {"translator", [](Probe& p, WorkerHooks&) { p.build_error = "ONNX Runtime is missing"; },
       EN_ZH, "ONNX Runtime is missing"},
      {"translation", [](Probe& p, WorkerHooks&) { p.translate_error = "Decoding failed"; }, EN_ZH,
       "Decoding failed"},
      {"no translator slot", [](Probe&, WorkerHooks& h) { h.translator_new = nullptr; }, EN_ZH,
       "Translation is not available in this build"},
      {"no installed-check slot", [](Probe&, WorkerHooks& h) { h.models_installed = nullptr; },
       ZH_EN, "The translation model check is not available in this build"},
      {"no recogniser slot", [](Probe&, WorkerHooks& h) { h.recogniser_load = nullptr; }, EN_ZH,
       "Speech recognition is not available in this build"},
      {"recognition throws",
       [](Probe& p, WorkerHooks&) {
         // Thrown while the recogniser double holds the probe's lock, which is released as the
         // exception unwinds.
         p.text_for = [](size_t) -> Result<std::string> { throw std::bad_alloc(); };
       },
       EN_ZH, "std::bad_alloc"},
      {"translator build throws",
       [](Probe&, WorkerHooks& h) {
         h.translator_new = [](const fs::path&, const fs::path&) -> Result<TranslateText> {
           throw std::runtime_error("no memory for the session");
         };
       },
       EN_ZH, "no memory for the session"},
      {"loading throws something else",
       [](Probe&, WorkerHooks& h) {
         // An int has no message to print, so this reaches the worker's fallback text.
         h.recogniser_load = [](const fs::path&) -> Result<TranscribeAudio> { throw 7; };
       },
       EN_ZH, "Unknown error"},
  };
  // Some cases empty or replace a hook, so the doubles are put back before each one.
  const WorkerHooks doubles_hooks = worker_hooks();
  int session = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe.update([&] {
      static_cast<ProbeState&>(probe) = ProbeState{};
      // Sessions count up from 10 with one worker each, so session 12 begins with 2 started and 2
      // finished and then waits for 12 - 9 = 3.
      probe.workers_started = probe.workers_finished = session - 10;
    });
    worker_hooks() = doubles_hooks;
    c.arrange(probe, worker_hooks());
    CaptureStderr();
    start(session, c.pair);
    (void)queue_job(0, 0, true, 100);  // the session may already have ended
    await_workers_finished(session - 9);
    EXPECT_EQ(GetCapturedStderr(), std::string("Local inference: ") + c.line + "\n");
    auto sent = messages();
    // A bare row may come before the statuses, as when only the translation fails, so just the
    // last two messages are compared.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2], status_message(session, "system"));
    EXPECT_EQ(sent.back(), status_message(session, "mic"));
    EXPECT_FALSE(view_session().running);
    ++session;
  }
  worker_hooks() = doubles_hooks;
}

TEST_F(WorkerTest, AWorkerOfAReplacedSessionFailsWithOnlyItsLine) {
  probe.load_open = false;
  // Only load 0 fails. Waiting for that load before starting session 2 makes sure the failing one
  // belongs to session 1.
  probe.load_errors = {std::string("broken model")};
  CaptureStderr();
  start(1, EN_ZH, 0);
  probe.await([&] { return probe.loads == 1; });
  start(2, EN_ZH, 1);
  probe.await([&] { return probe.loads == 2; });
  probe.update([&] { probe.load_open = true; });
  await_workers_finished(1);
  EXPECT_EQ(GetCapturedStderr(), "Local inference: broken model\n");
  // The failed worker's session was already replaced, so it sends no status on either channel, and
  // session 2 goes on to serve a job.
  EXPECT_TRUE(messages(0).empty());
  EXPECT_TRUE(messages(1).empty());
  push_job(0, 0, true, 100);
  await_messages(2, 1);
  EXPECT_EQ(view_session().session_id, 2u);
}

// The second start replaces the record but reuses its number, so the first worker still takes it
// for its own session and both draw from one queue.
TEST_F(WorkerTest, TwoWorkersServeARepeatedSessionNumberAndEitherFailureEndsIt) {
  probe.text_for = [](size_t samples) {
    return samples == 200 ? Result<std::string>(Error{"Failed to run the encoder."})
                          : Result<std::string>("heard " + std::to_string(samples));
  };
  release_transcribes(0);
  start(5, EN_NONE, 0);
  start(5, EN_NONE, 1);
  CaptureStderr();
  push_job(0, 0, true, 100);
  push_job(0, 1, true, 200);
  // With the gate shut, one worker could reach only one transcription, so a count of two proves
  // that both are serving.
  await_transcribes(2);  // one job in each worker's hands at once
  release_transcribes(2);
  await_workers_finished(2);
  EXPECT_EQ(GetCapturedStderr(), "Local inference: Failed to run the encoder.\n");
  auto sent = messages(1);
  // The 100-sample row may or may not be published before the other job's failure ends the
  // session, so only the closing statuses are fixed.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2], status_message(5, "system"));
  EXPECT_EQ(sent.back(), status_message(5, "mic"));
  EXPECT_TRUE(messages(0).empty()) << "the first record was replaced before any row";
  EXPECT_FALSE(view_session().running);
}

}  // namespace
