/*
 * Tests the handler that keeps config file records as JSON files in one directory. The cases cover
 * file names built from the escaped namespace, group and name, the exact compact JSON that is
 * written, the tolerant decoding on load, and the retry rules of save, load and delete. The
 * fixture builds a handler with two write retries, one read retry and a 3 ms interval, and it
 * passes a callback in place of the real pause, so retries take no time and can be counted. A
 * capturing base logger records each info and warning line, so the tests check the handler's log
 * text along with file contents, permissions and leftover temporary files. Further cases cover
 * timed loads on a task group, background saves with back-off, and concurrent saves of one file.
 */
#include "sdk/flow/configuration/cache_persist_handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/executor.h"
#include "corvane/log.h"
#include "support/test_support.h"

namespace corvane::configuration {
namespace {

using configconnector::ConfigFileRecord;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Keeps the base logger's lines in memory as "<level> <message>".
class CapturingLogger final : public log::Logger {
 public:
  // Levels below InfoLog are reported as disabled, so only info and warning lines are expected to
  // reach Log.
  bool IsLevelEnabled(int level) const override { return level >= log::InfoLog; }
  SDKStatus SetLogLevel(int) override { return {}; }
  // Locked because background saves and executor tasks log from threads other than the test's own.
  void Log(int level, const SourceLocation&, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back((level == log::WarnLog   ? "WARN "
                      : level == log::InfoLog ? "INFO "
                                              : "OTHER ") +
                     std::string(message));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
      // Drops the five-character "WARN " prefix, so the tests can compare bare messages.
      if (line.starts_with("WARN ")) out.push_back(line.substr(5));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The creator can be registered only once per process, hence call_once; ConfigBaseLogger runs on
// every call and makes the creator build a new logger, so each test reads lines starting from
// empty.
std::shared_ptr<CapturingLogger> InstallCapturingBaseLogger() {
  static std::once_flag once;
  static std::shared_ptr<CapturingLogger> current;
  std::call_once(once, [] {
    log::RegisterLoggerCreator(
        "capture", [](const std::string&, const log::Options&, int) -> SDKResult<std::shared_ptr<log::Logger>> {
          current = std::make_shared<CapturingLogger>();
          return std::shared_ptr<log::Logger>(current);
        });
  });
  EXPECT_TRUE(log::ConfigBaseLogger("capture", log::CreateDefaultLoggerOptions("unused.log", log::InfoLog)).ok());
  return current;
}

// Every saved field is set to a value other than its default: the content holds characters that
// JSON escapes, the version is the largest uint64, there are two tags and a persistent block, so a
// round trip catches any field that is dropped or narrowed.
ConfigFileRecord FullRecord() {
  ConfigFileRecord record;
  record.Namespace = "ns";
  record.FileGroup = "g";
  record.FileName = "app.yaml";
  record.SourceContent = "k: <v> & \"q\"\n";
  record.Version = 18446744073709551615ULL;
  record.Md5 = "abc";
  record.Encrypted = true;
  record.Tags = {{"internal-datakey", "a2V5"}, {"env", "prod"}};
  record.VersionName = "v1";
  record.Mode = AgentMode;
  record.Persistent = {.Encoding = "GBK", .Path = "/etc/app", .PostCmd = "echo ok"};
  return record;
}

// Compares only the fields that are written to disk, because content set through SetContent is
// never saved.
void ExpectSameSavedFields(const ConfigFileRecord& got, const ConfigFileRecord& want) {
  EXPECT_EQ(got.Namespace, want.Namespace);
  EXPECT_EQ(got.FileGroup, want.FileGroup);
  EXPECT_EQ(got.FileName, want.FileName);
  EXPECT_EQ(got.SourceContent, want.SourceContent);
  EXPECT_EQ(got.Version, want.Version);
  EXPECT_EQ(got.Md5, want.Md5);
  EXPECT_EQ(got.Encrypted, want.Encrypted);
  EXPECT_EQ(got.PublicKey, want.PublicKey);
  EXPECT_EQ(got.Tags, want.Tags);
  EXPECT_EQ(got.VersionName, want.VersionName);
  EXPECT_EQ(got.NotExist, want.NotExist);
  EXPECT_EQ(got.Mode, want.Mode);
  EXPECT_EQ(got.Persistent, want.Persistent);
}

class CachePersistHandlerTest : public ::testing::Test {
 protected:
  static constexpr int kMaxWriteRetry = 2;
  static constexpr int kMaxReadRetry = 1;
  static constexpr std::chrono::milliseconds kInterval{3};

  void SetUp() override {
    logger_ = InstallCapturingBaseLogger();
    // The callback stands in for the real wait: it checks that every pause equals the interval and
    // counts the pauses.
    auto handler =
        NewCachePersistHandler(dir_, kMaxWriteRetry, kMaxReadRetry, kInterval, [this](std::chrono::nanoseconds pause) {
          EXPECT_EQ(pause, kInterval);
          ++pauses_;
        });
    ASSERT_TRUE(handler.ok()) << handler.error()->Error();
    handler_ = std::move(*handler);
  }

  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

  testing::TempDir tmp_;
  // Built from tmp_, which is why tmp_ must be declared before it, since members are initialised
  // in declaration order.
  const std::string dir_ = tmp_ / "cache";
  std::shared_ptr<CapturingLogger> logger_;
  std::unique_ptr<CachePersistHandler> handler_;
  std::atomic<int> pauses_{0};
};

// Each part is escaped like a URL query component, so a space becomes '+' and '/' and '#' are
// percent-escaped, and ".json" is always appended, even to a name that already ends with it.
TEST(CacheFileNameTest, EscapesEachPartAsAQueryComponent) {
  EXPECT_EQ(CacheFileName("ns", "g", "a b/c"), "config#ns#g#a+b%2Fc.json");
  EXPECT_EQ(CacheFileName("n s", "a#b", "x.json"), "config#n+s#a%23b#x.json.json");

  struct Case {
    std::string in;
    std::string want;
  };
  // Unreserved characters and ".." pass through unchanged, and each other byte, including NUL and
  // non-ASCII bytes, becomes %XX in uppercase hex.
  const Case cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"", ""},
      {"+%&=?", "%2B%25%26%3D%3F"},
      {"\xC3\xA9", "%C3%A9"},  // é, one escape per byte
      {std::string("\x00\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(CacheFileName("n", "g", c.in), "config#n#g#" + c.want + ".json") << c.in;
}

TEST(NewCachePersistHandlerTest, CreatesAMissingDirectoryWithItsParents) {
  testing::TempDir tmp;
  const std::string dir = tmp / "a/b/c";
  ASSERT_TRUE(NewCachePersistHandler(dir, 5, 1, std::chrono::seconds(1)).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

// Creation fails as invalid config, and the error from checking the directory path is kept as its
// cause with its own disk error code.
TEST(NewCachePersistHandlerTest, ARegularFileAsDirectoryIsAnInvalidConfig) {
  testing::TempDir tmp;
  const std::string file = tmp / "plain";
  testing::WriteFile(file, "x");
  auto handler = NewCachePersistHandler(file, 5, 1, std::chrono::seconds(1));
  ASSERT_FALSE(handler.ok());
  const SDKErrorPtr& error = handler.error();
  EXPECT_EQ(error->ErrorCode(), ErrCodeAPIInvalidConfig);
  EXPECT_EQ(error->Detail(), "fail to init cachePersistHandler");
  ASSERT_NE(error->Cause().sdk_error(), nullptr);
  EXPECT_EQ(error->Cause().sdk_error()->ErrorCode(), ErrCodeDiskError);
  EXPECT_EQ(error->Error(),
            "Corvane-1002(ErrCodeAPIInvalidConfig): fail to init cachePersistHandler, cause: "
            "Corvane-3001(ErrCodeUnknown): path " +
                file + " is a file path");
}

TEST_F(CachePersistHandlerTest, SaveWritesTheCompactRecordInFieldOrder) {
  const std::string name = CacheFileName("ns", "g", "app.yaml");
  ConfigFileRecord record = FullRecord();
  // Content set through SetContent must not appear in the JSON.
  record.SetContent("decrypted, never saved");
  handler_->SaveMessageToFile(name, record);

  EXPECT_EQ(testing::ReadFile(PathOf(name)),
            R"({"Namespace":"ns","FileGroup":"g","FileName":"app.yaml",)"
            R"("SourceContent":"k: \u003cv\u003e \u0026 \"q\"\n","Version":18446744073709551615,"Md5":"abc",)"
            R"("Encrypted":true,"PublicKey":"","Tags":[{"Key":"internal-datakey","Value":"a2V5"},)"
            R"({"Key":"env","Value":"prod"}],"VersionName":"v1","NotExist":false,"Mode":1,)"
            R"("Persistent":{"Encoding":"GBK","Path":"/etc/app","PostCmd":"echo ok"}})");
  struct stat st {};
  ASSERT_EQ(::stat(PathOf(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(PathOf(name) + ".tmp"));
  EXPECT_EQ(pauses_, 0);
  EXPECT_THAT(logger_->Lines(), ElementsAre("INFO Start to save cache to file " + PathOf(name),
                                            "INFO Success to write cache file " + PathOf(name)));

  // A default record writes empty strings, zeros, false, null for the empty Tags and a Persistent
  // object with all fields empty.
  handler_->SaveMessageToFile("empty.json", ConfigFileRecord{});
  EXPECT_EQ(testing::ReadFile(PathOf("empty.json")),
            R"({"Namespace":"","FileGroup":"","FileName":"","SourceContent":"","Version":0,"Md5":"",)"
            R"("Encrypted":false,"PublicKey":"","Tags":null,"VersionName":"","NotExist":false,"Mode":0,)"
            R"("Persistent":{"Encoding":"","Path":"","PostCmd":""}})");
}

TEST_F(CachePersistHandlerTest, SavedRecordLoadsBackWithoutTheFilteredContent) {
  ConfigFileRecord record = FullRecord();
  record.SetContent("plain text");
  handler_->SaveMessageToFile("f.json", record);

  ConfigFileRecord loaded;
  auto status = handler_->LoadMessageFromFile("f.json", loaded);
  ASSERT_TRUE(status.ok()) << status.error()->Error();
  ExpectSameSavedFields(loaded, record);
  // Loading leaves the filtered content empty, because only SourceContent was stored.
  EXPECT_THAT(loaded.GetContent(), IsEmpty());
  EXPECT_EQ(logger_->Lines().back(), "INFO Start to load cache from " + PathOf("f.json"));
}

TEST_F(CachePersistHandlerTest, PathsAreJoinedAndCleaned) {
  // Doubled slashes, "." and a trailing slash are cleaned from the directory path before the file
  // name is joined, as the logged path shows.
  auto handler = NewCachePersistHandler(tmp_.path() + "//./cache/", 0, 0, kInterval);
  ASSERT_TRUE(handler.ok());
  (*handler)->SaveMessageToFile("x.json", ConfigFileRecord{});
  EXPECT_EQ(logger_->Lines().front(), "INFO Start to save cache to file " + tmp_.path() + "/cache/x.json");
  EXPECT_TRUE(std::filesystem::exists(PathOf("x.json")));
}

// Decoding ignores unknown keys, leaves missing keys at their defaults, and treats null as absent,
// both for a single field and for the whole document; missing Tag values become empty strings.
TEST_F(CachePersistHandlerTest, LoadAcceptsPartialAndExtendedObjects) {
  struct Case {
    std::string text;
    std::function<void(const ConfigFileRecord&)> check;
  };
  const Case cases[] = {
      {R"({"FileName":"a","Unknown":{"x":[1,2]},"Version":7,"Tags":[{"Key":"k"}]})",
       [](const ConfigFileRecord& f) {
         EXPECT_EQ(f.FileName, "a");
         EXPECT_EQ(f.Version, 7u);
         EXPECT_EQ(f.Tags, (std::vector<configconnector::ConfigFileTag>{{"k", ""}}));
         EXPECT_EQ(f.Namespace, "");
         // With no Mode key the record keeps mode 0, which equals SDKMode, while the value 1 below
         // reads as AgentMode.
         EXPECT_EQ(f.Mode, SDKMode);
       }},
      {R"({"Tags":null,"Persistent":{"Path":"/p","Other":1},"Mode":1,"Namespace":null})",
       [](const ConfigFileRecord& f) {
         EXPECT_THAT(f.Tags, IsEmpty());
         EXPECT_EQ(f.Persistent, (Persistent{.Encoding = "", .Path = "/p", .PostCmd = ""}));
         EXPECT_EQ(f.Mode, AgentMode);
       }},
      {"{}", [](const ConfigFileRecord& f) { ExpectSameSavedFields(f, ConfigFileRecord{}); }},
      {"null", [](const ConfigFileRecord& f) { ExpectSameSavedFields(f, ConfigFileRecord{}); }},
  };
  for (const auto& c : cases) {
    testing::WriteFile(PathOf("f.json"), c.text);
    ConfigFileRecord loaded;
    auto status = handler_->LoadMessageFromFile("f.json", loaded);
    ASSERT_TRUE(status.ok()) << c.text << ": " << status.error()->Error();
    c.check(loaded);
  }
  EXPECT_EQ(pauses_, 0);
}

// Each undecodable input, including empty text and an array at the top level, is tried
// kMaxReadRetry + 1 times, here 2, and then reported as a disk error whose detail gives that count
// and the decoder's message. The record passed in keeps the fields it already had.
TEST_F(CachePersistHandlerTest, UndecodableContentIsRetriedThenReported) {
  struct Case {
    std::string text;
    std::string inner;  // the decoder's description; empty when only its presence matters
  };
  const Case cases[] = {
      {"{not json", ""},
      {"", ""},
      {R"({"Version":"7"})", "cannot unmarshal string into field ConfigFile.Version of type uint64"},
      {R"({"Version":-1})", "cannot unmarshal number -1 into field ConfigFile.Version of type uint64"},
      {R"({"Version":1.5})", "cannot unmarshal number 1.5 into field ConfigFile.Version of type uint64"},
      {R"({"Encrypted":"true"})", "cannot unmarshal string into field ConfigFile.Encrypted of type bool"},
      {R"({"Tags":{}})", "cannot unmarshal object into field ConfigFile.Tags of type []ConfigFileTag"},
      {R"({"Tags":[{"Key":1}]})", "cannot unmarshal number 1 into field ConfigFileTag.Key of type string"},
      {R"({"Persistent":{"PostCmd":[]}})", "cannot unmarshal array into field Persistent.PostCmd of type string"},
      {R"({"Mode":4294967296})",
       "cannot unmarshal number 4294967296 into field ConfigFile.Mode of type GetConfigFileRequestMode"},
      {"[]", "cannot unmarshal array into value of type ConfigFile"},
  };
  for (const auto& c : cases) {
    // Reset for each case, so the count compared below belongs to this case alone.
    pauses_ = 0;
    testing::WriteFile(PathOf("f.json"), c.text);
    ConfigFileRecord loaded;
    loaded.FileName = "kept";
    auto status = handler_->LoadMessageFromFile("f.json", loaded);
    ASSERT_FALSE(status.ok()) << c.text;
    EXPECT_EQ(status.error()->ErrorCode(), ErrCodeDiskError);
    const std::string prefix = "load message from " + PathOf("f.json") + " failed after retry " +
                               std::to_string(kMaxReadRetry + 1) + " times Fail to unmarshal file cache:  ";
    EXPECT_THAT(status.error()->Detail(), ::testing::StartsWith(prefix)) << c.text;
    if (!c.inner.empty()) {
      EXPECT_EQ(status.error()->Detail(), prefix + c.inner);
    }
    EXPECT_EQ(pauses_, kMaxReadRetry + 1) << c.text;  // one pause after every attempt, the last included
    EXPECT_EQ(loaded.FileName, "kept");
  }
}

// The load without a waiting thread: a damaged file is read again after a
// timer, the record comes back filled when the file decodes, and the outcome
// is the synchronous load's.
TEST_F(CachePersistHandlerTest, TheTimedLoadGivesTheSynchronousOutcome) {
  // Later attempts of each load run on this group, and closing it at the end stops any attempt
  // still pending.
  auto tasks = std::make_shared<TaskGroup>();
  struct Outcome {
    std::mutex mu;
    std::optional<SDKStatus> status;
    ConfigFileRecord record;
  };
  auto load = [&](const std::string& name) {
    auto outcome = std::make_shared<Outcome>();
    ConfigFileRecord start;
    start.FileName = "kept";
    // The callback receives the status and a record, which is the decoded record on success and
    // the starting record on failure.
    handler_->LoadMessageFromFileThen(name, start, tasks, [outcome](SDKStatus status, ConfigFileRecord record) {
      std::lock_guard lock(outcome->mu);
      outcome->status = std::move(status);
      outcome->record = std::move(record);
    });
    // Waits until the callback has stored a status, so the checks read a finished outcome.
    EXPECT_TRUE(testing::WaitFor([&] {
      std::lock_guard lock(outcome->mu);
      return outcome->status.has_value();
    }));
    return outcome;
  };

  handler_->SaveMessageToFile("good.json", FullRecord());
  auto good = load("good.json");
  ASSERT_TRUE(good->status->ok());
  ExpectSameSavedFields(good->record, FullRecord());

  testing::WriteFile(PathOf("bad.json"), "{not json");
  auto bad = load("bad.json");
  ASSERT_FALSE(bad->status->ok());
  EXPECT_THAT((*bad->status).error()->Detail(),
              ::testing::StartsWith("load message from " + PathOf("bad.json") + " failed after retry " +
                                    std::to_string(kMaxReadRetry + 1) + " times Fail to unmarshal file cache: "));
  EXPECT_EQ(bad->record.FileName, "kept");

  auto missing = load("missing.json");
  ASSERT_FALSE(missing->status->ok());
  // A missing file is not retried, just as in the synchronous load, so the count reads 0.
  EXPECT_THAT((*missing->status).error()->Detail(), HasSubstr("failed after retry 0 times"));
  tasks->Close();
}

// With the executor's only worker and a pause of an hour, the worker is free
// for other work while the load waits, and closing the group ends the load
// at once: its `done` never runs.
TEST(CachePersistHandlerTimedLoadTest, ThePauseHoldsNoWorkerAndClosingEndsIt) {
  testing::TempDir tmp;
  // No write retries, one read retry and a one-hour pause, so the damaged file's load is still in
  // its pause when the group closes.
  auto handler = NewCachePersistHandler(tmp / "cache", 0, 1, std::chrono::hours(1));
  ASSERT_TRUE(handler.ok());
  testing::WriteFile(tmp / "cache/bad.json", "{not json");
  // With a single worker, a pause that held it would stop the second task from ever running.
  Executor executor(Executor::Options{.workers = 1, .max_workers = 1});
  auto tasks = std::make_shared<TaskGroup>(executor);
  std::atomic<bool> loaded{false};
  std::atomic<bool> other_ran{false};
  // The load starts from a task on that worker and returns without waiting out its pause.
  ASSERT_TRUE(tasks->Post([&] {
    (*handler)->LoadMessageFromFileThen("bad.json", {}, tasks, [&](SDKStatus, ConfigFileRecord) { loaded = true; });
  }));
  ASSERT_TRUE(tasks->Post([&] { other_ran = true; }));
  EXPECT_TRUE(testing::WaitFor([&] { return other_ran.load(); }));
  const auto start = std::chrono::steady_clock::now();
  // Closing has to cancel the pending pause without running done, and promptly rather than after
  // the hour.
  tasks->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(loaded);
}

// The open failure comes on the first attempt, with no pause and no retry, and its text is
// embedded in the detail after "0 times".
TEST_F(CachePersistHandlerTest, LoadingAMissingFileFailsAtOnceWithTheDiskError) {
  const std::string path = PathOf("missing.json");
  ConfigFileRecord loaded;
  auto status = handler_->LoadMessageFromFile("missing.json", loaded);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error()->ErrorCode(), ErrCodeDiskError);
  EXPECT_EQ(status.error()->Detail(), "load message from " + path +
                                          " failed after retry 0 times Corvane-3001(ErrCodeUnknown): fail to read "
                                          "file cache, cause: open " +
                                          path + ": No such file or directory");
  // Error() is the code prefix followed by the detail, with no cause appended.
  EXPECT_EQ(status.error()->Error(), "Corvane-3001(ErrCodeUnknown): " + status.error()->Detail());
  EXPECT_EQ(pauses_, 0);
}

// The first delete succeeds; the second finds no file, warns once that the error is not retryable,
// and stops without pausing.
TEST_F(CachePersistHandlerTest, DeleteRemovesTheFileAndStopsAtOnceWhenItIsGone) {
  handler_->SaveMessageToFile("f.json", FullRecord());
  handler_->DeleteCacheFromFile("f.json");
  EXPECT_FALSE(std::filesystem::exists(PathOf("f.json")));
  EXPECT_EQ(logger_->Lines().back(), "INFO Success to delete cache file " + PathOf("f.json"));

  handler_->DeleteCacheFromFile("f.json");
  EXPECT_THAT(logger_->Warnings(),
              ElementsAre("Fail to delete cache file " + PathOf("f.json") + ", error remove " + PathOf("f.json") +
                          ": No such file or directory is not retryable, stop retrying"));
  EXPECT_EQ(pauses_, 0);
}

// A directory with content in the file's place makes every remove fail with a retryable error.
TEST_F(CachePersistHandlerTest, DeleteRetriesOtherFailures) {
  // A non-empty directory in the file's place cannot be removed however often we try.
  testing::WriteFile(PathOf("f.json") + "/inside", "x");
  handler_->DeleteCacheFromFile("f.json");
  // Attempts are numbered from 0, and with kMaxWriteRetry 2 that gives three warnings, numbered 0,
  // 1 and 2, and three pauses.
  const std::string because = ", because remove " + PathOf("f.json") + ": Directory not empty, next retrytimes ";
  EXPECT_THAT(logger_->Warnings(), ElementsAre("Fail to delete cache file " + PathOf("f.json") + because + "0",
                                               "Fail to delete cache file " + PathOf("f.json") + because + "1",
                                               "Fail to delete cache file " + PathOf("f.json") + because + "2"));
  EXPECT_EQ(pauses_, kMaxWriteRetry + 1);
}

// A failed save leaves the previous file as it was, since the new content never reaches the real
// name.
TEST_F(CachePersistHandlerTest, FailedSaveRetriesAndKeepsThePreviousFile) {
  handler_->SaveMessageToFile("f.json", FullRecord());
  const std::string before = testing::ReadFile(PathOf("f.json"));
  const std::string tmp = PathOf("f.json") + ".tmp";
  std::filesystem::create_directory(tmp);  // the temporary file cannot be opened

  handler_->SaveMessageToFile("f.json", ConfigFileRecord{});
  EXPECT_EQ(testing::ReadFile(PathOf("f.json")), before);
  EXPECT_EQ(pauses_, kMaxWriteRetry + 1);  // a pause after the last attempt too
  // The first failure is not logged; the others are, with their attempt number.
  const std::string error =
      "Corvane-3001(ErrCodeUnknown): fail to open file " + tmp + " to write, cause: open " + tmp + ": Is a directory";
  EXPECT_THAT(logger_->Warnings(),
              ElementsAre("Fail to write cache file " + PathOf("f.json") + ", error: " + error + ", retry times: 1",
                          "Fail to write cache file " + PathOf("f.json") + ", error: " + error + ", retry times: 2"));
}

// Background saves never make the caller wait: a failing cache is warned
// about once, retried with back-off, and the latest record lands once the
// disk works again (logged once too); a background delete removes the file.
TEST_F(CachePersistHandlerTest, BackgroundSavesRetryQuietlyAndTheLatestLands) {
  // Background retries wait 5 ms at first and double each time up to 20 ms, so several retries fit
  // within the 100 ms sleep below.
  handler_->SetBackgroundRetry(
      {.initial = std::chrono::milliseconds(5), .multiplier = 2.0, .max = std::chrono::milliseconds(20)});
  const std::string tmp = PathOf("f.json") + ".tmp";
  std::filesystem::create_directory(tmp);  // the temporary file cannot be opened
  ConfigFileRecord first = FullRecord();
  ConfigFileRecord latest = FullRecord();
  latest.SourceContent = "latest";
  // Two saves of the same file are queued while the disk fails, and only the latest content is
  // expected to land.
  handler_->SaveInBackground("f.json", first);
  handler_->SaveInBackground("f.json", latest);
  // Background saves do not use the fixture's pause callback, so the count stays 0.
  EXPECT_EQ(pauses_, 0) << "the caller paused for the disk";
  // Counts only the directory-level failure warning, which has to appear once however many retries
  // follow.
  const auto failures = [&] {
    int n = 0;
    for (const auto& line : logger_->Warnings()) n += line.starts_with("Fail to write cache files in " + dir_) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return failures() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several retries go by
  EXPECT_EQ(failures(), 1) << "every retry warned";
  EXPECT_FALSE(std::filesystem::exists(PathOf("f.json")));

  // Removing the blocking directory lets the next retry succeed.
  std::filesystem::remove(tmp);
  ConfigFileRecord loaded;
  ASSERT_TRUE(testing::WaitFor([&] { return handler_->LoadMessageFromFile("f.json", loaded).ok(); }));
  EXPECT_EQ(loaded.SourceContent, "latest");
  const auto lines = logger_->Lines();
  // Recovery is logged exactly once, however many saves were waiting.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Cache files in " + dir_ + " are written again"), 1);

  handler_->DeleteInBackground("f.json");
  EXPECT_TRUE(testing::WaitFor([&] { return !std::filesystem::exists(PathOf("f.json")); }));
}

// The rename into an empty directory fails on every attempt; each attempt removes its temporary
// file, and there are only two warnings because the first failure is not logged.
TEST_F(CachePersistHandlerTest, AFailedRenameRemovesTheTemporaryFile) {
  std::filesystem::create_directory(PathOf("f.json"));  // an empty directory cannot be replaced by a file
  handler_->SaveMessageToFile("f.json", FullRecord());
  EXPECT_FALSE(std::filesystem::exists(PathOf("f.json") + ".tmp"));
  ASSERT_EQ(logger_->Warnings().size(), static_cast<std::size_t>(kMaxWriteRetry));
  EXPECT_THAT(logger_->Warnings()[0],
              HasSubstr("fail to rename file " + PathOf("f.json") + ".tmp to " + PathOf("f.json") + ", cause: rename " +
                        PathOf("f.json") + ".tmp " + PathOf("f.json") + ": Is a directory"));
}

// A stale .tmp file of 4096 bytes, longer than the new JSON, must be truncated rather than partly
// overwritten, or the saved file would not decode.
TEST_F(CachePersistHandlerTest, AStaleTemporaryFileIsOverwritten) {
  const std::string tmp = PathOf("f.json") + ".tmp";
  testing::WriteFile(tmp, std::string(4096, 'x'));
  handler_->SaveMessageToFile("f.json", FullRecord());

  ConfigFileRecord loaded;
  auto status = handler_->LoadMessageFromFile("f.json", loaded);
  ASSERT_TRUE(status.ok()) << status.error()->Error();
  ExpectSameSavedFields(loaded, FullRecord());
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

// Four writers save one file while a reader loads it in a loop; every load must decode to one
// writer's full content, which holds only if each save replaces the file as a whole.
TEST_F(CachePersistHandlerTest, ConcurrentSavesOfOneFileAlwaysLeaveOneCompleteSave) {
  constexpr int kWriters = 4;
  constexpr int kSavesEach = 25;
  // Contents of different lengths: an interleaved or truncated file cannot pass for one of them.
  auto record_of = [](int writer) {
    ConfigFileRecord record = FullRecord();
    // The contents are 100, 3100, 6100 and 9100 characters of 'a' to 'd', so each length
    // identifies its writer.
    record.SourceContent = std::string(static_cast<std::size_t>(100 + 3000 * writer), static_cast<char>('a' + writer));
    return record;
  };
  std::set<std::string> valid;
  for (int w = 0; w < kWriters; ++w) valid.insert(record_of(w).SourceContent);
  handler_->SaveMessageToFile("f.json", record_of(0));

  std::atomic<bool> done{false};
  std::atomic<int> bad_loads{0};
  std::thread reader([&] {
    while (!done) {
      ConfigFileRecord loaded;
      // A failed load or content matching no writer counts as bad, such as a file seen half
      // written or mixed from two saves.
      if (!handler_->LoadMessageFromFile("f.json", loaded).ok() || valid.count(loaded.SourceContent) == 0) ++bad_loads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kSavesEach; ++i) handler_->SaveMessageToFile("f.json", record_of(w));
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();

  EXPECT_EQ(bad_loads, 0);
  // No save failed during the race, so no retry warnings were logged.
  EXPECT_THAT(logger_->Warnings(), IsEmpty());
  ConfigFileRecord last;
  ASSERT_TRUE(handler_->LoadMessageFromFile("f.json", last).ok());
  EXPECT_EQ(valid.count(last.SourceContent), 1u);
  // No temporary file is left once all writers have finished.
  EXPECT_FALSE(std::filesystem::exists(PathOf("f.json") + ".tmp"));
}

}  // namespace
}  // namespace corvane::configuration
