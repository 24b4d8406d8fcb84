// The file flow against an in-process scriptable connector: one object and one
// pull per subscribed file, pulls with growing pauses and the cache fall-back,
// change classification and delivery, long-polling bookkeeping, and stopping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/config/configuration_impl.h"
#include "crypto/aes_crypto.h"
#include "crypto/rsa_key.h"
#include "sdk/flow/configuration/cache_persist_handler.h"
#include "sdk/flow/configuration/config_file_flow.h"
#include "sdk/flow/configuration/config_file_repo.h"
#include "sdk/flow/configuration/config_flow.h"
#include "sdk/flow/configuration/flow_timing.h"
#include "sdk/flow/configuration/long_polling.h"
#include "sdk/model/value_context.h"
#include "sdk/plugins/configconnector/corvane/corvane_connector.h"
#include "sdk/plugins/configfilter/crypto/crypto_filter.h"
#include "support/capturing_logger.h"
#include "support/fake_config_centre.h"
#include "support/test_support.h"

namespace corvane::configuration {
namespace {

using Record = configconnector::ConfigFileRecord;
using configconnector::ConfigFileResponse;
using configconnector::ConfigFileTag;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr auto kUnit = std::chrono::milliseconds(5);
constexpr const char* kNs = "ns";
constexpr const char* kGroup = "app";
constexpr const char* kDataKey = "0123456789abcdef";
constexpr auto kDeadline = std::chrono::seconds(20);

// A release the fake centre serves for one file name.
struct Release {
  std::string content;
  std::uint64_t version = 0;
  Persistent persistent;
  std::vector<ConfigFileTag> tags;
  bool encrypted = false;
};

Release Released(std::string content, std::uint64_t version, bool encrypted = false) {
  Release release;
  release.content = std::move(content);
  release.version = version;
  release.encrypted = encrypted;
  return release;
}

ConfigFileResponse Answer(std::uint32_t code) {
  ConfigFileResponse answer;
  answer.Code = code;
  return answer;
}

struct Pull {
  Record request;
  Clock::time_point at;
};

// Plays the configuration centre inside the process. GetConfigFile answers
// from the released files (400202 for others) unless the centre is down;
// WatchConfigFiles hands out scripted answers and otherwise holds the call
// until one is scripted or the watches are cancelled.
class FakeConnector final : public PluginBase, public configconnector::ConfigConnector {
 public:
  enum class Outage { kNone, kTransport, kServerCode };

  void SetRelease(const std::string& name, Release release) {
    std::lock_guard lock(mu_);
    releases_[name] = std::move(release);
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    releases_.erase(name);
  }
  void SetOutage(Outage outage) {
    std::lock_guard lock(mu_);
    outage_ = outage;
  }
  // Off: CancelWatches does nothing, as for a connector that cannot cancel.
  void SetCancellable(bool cancellable) {
    std::lock_guard lock(mu_);
    cancellable_ = cancellable;
  }
  void AnswerWatch(SDKResult<ConfigFileResponse> answer) {
    std::lock_guard lock(mu_);
    watch_answers_.push_back(std::move(answer));
    cv_.notify_all();
  }
  void AnswerWatchWithChange(const std::string& name, std::uint64_t version) {
    ConfigFileResponse answer;
    answer.Code = configconnector::kExecuteSuccess;
    answer.File->Namespace = kNs;
    answer.File->FileGroup = kGroup;
    answer.File->FileName = name;
    answer.File->Version = version;
    AnswerWatch(answer);
  }
  void SetWriteAnswer(SDKResult<ConfigFileResponse> answer) {
    std::lock_guard lock(mu_);
    write_answer_ = std::move(answer);
  }

  std::vector<Pull> Pulls() const {
    std::lock_guard lock(mu_);
    return pulls_;
  }
  std::size_t PullCount() const { return Pulls().size(); }
  std::vector<std::vector<Record>> Watches() const {
    std::lock_guard lock(mu_);
    return watches_;
  }
  std::size_t WatchCount() const { return Watches().size(); }
  bool CancelRequested() const {
    std::lock_guard lock(mu_);
    return cancel_requested_;
  }
  std::vector<std::pair<std::string, Record>> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

  SDKResult<ConfigFileResponse> GetConfigFile(Record& request) override {
    std::lock_guard lock(mu_);
    pulls_.push_back({request, Clock::now()});
    if (outage_ == Outage::kTransport) return Fail(NewSDKError(ErrCodeNetworkError, nullptr, "centre unreachable"));
    ConfigFileResponse answer;
    if (outage_ == Outage::kServerCode) {
      answer.Code = 500000;
      return answer;
    }
    auto it = releases_.find(request.FileName);
    if (it == releases_.end()) {
      answer.Code = configconnector::kNotFoundResource;
      return answer;
    }
    const Release& release = it->second;
    answer.Code = configconnector::kExecuteSuccess;
    Record& file = *answer.File;
    file.Namespace = request.Namespace;
    file.FileGroup = request.FileGroup;
    file.FileName = request.FileName;
    file.SourceContent = release.content;
    file.Version = release.version;
    file.VersionName = "v" + std::to_string(release.version);
    file.Persistent = release.persistent;
    file.Tags = release.tags;
    if (release.encrypted) {
      // Without a public key the centre only says "encrypted"; with one it seals the data key under it.
      file.Encrypted = true;
      file.SourceContent = *crypto::AesCrypto().Encrypt(release.content, kDataKey);
      file.Tags.push_back(ConfigFileTag{configconnector::kEncryptAlgoTag, "AES"});
      if (!request.PublicKey.empty()) {
        file.Tags.push_back(
            ConfigFileTag{configconnector::kDataKeyTag, *crypto::EncryptToBase64(kDataKey, request.PublicKey)});
      }
    }
    return answer;
  }

  SDKResult<ConfigFileResponse> WatchConfigFiles(const std::vector<std::shared_ptr<Record>>& files) override {
    std::unique_lock lock(mu_);
    std::vector<Record> seen;
    for (const auto& file : files) seen.push_back(*file);
    watches_.push_back(std::move(seen));
    cv_.wait(lock, [&] { return cancelled_ || !watch_answers_.empty(); });
    if (watch_answers_.empty()) return Fail(NewSDKError(ErrCodeNetworkError, nullptr, "watch cancelled"));
    auto answer = std::move(watch_answers_.front());
    watch_answers_.pop_front();
    return answer;
  }

  void CancelWatches() override {
    std::lock_guard lock(mu_);
    cancel_requested_ = true;
    if (!cancellable_) return;
    cancelled_ = true;
    cv_.notify_all();
  }

  SDKResult<ConfigFileResponse> CreateConfigFile(const Record& file) override { return Write("create", file); }
  SDKResult<ConfigFileResponse> UpdateConfigFile(const Record& file) override { return Write("update", file); }
  SDKResult<ConfigFileResponse> PublishConfigFile(const Record& file) override { return Write("publish", file); }
  SDKResult<configconnector::ConfigGroupResponse> GetConfigGroup(const configconnector::ConfigGroup&) override {
    return configconnector::ConfigGroupResponse{};
  }

 private:
  SDKResult<ConfigFileResponse> Write(const std::string& op, const Record& file) {
    std::lock_guard lock(mu_);
    writes_.emplace_back(op, file);
    return write_answer_;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Release> releases_;
  Outage outage_ = Outage::kNone;
  bool cancellable_ = true;
  bool cancelled_ = false;
  bool cancel_requested_ = false;
  std::deque<SDKResult<ConfigFileResponse>> watch_answers_;
  SDKResult<ConfigFileResponse> write_answer_ = Answer(configconnector::kExecuteSuccess);
  std::vector<Pull> pulls_;
  std::vector<std::vector<Record>> watches_;
  std::vector<std::pair<std::string, Record>> writes_;
};

class RecordingReporter final : public PluginBase, public events::EventReporter {
 public:
  explicit RecordingReporter(bool failing = false) : failing_(failing) {}
  SDKStatus ReportEvent(const events::BaseEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    if (failing_) return Fail(NewSDKError(ErrCodeInternalError, nullptr, "event queue is full"));
    return {};
  }
  std::vector<events::BaseEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  const bool failing_;
  mutable std::mutex mu_;
  std::vector<events::BaseEvent> events_;
};

// Records the events one callback receives.
class EventLog {
 public:
  OnConfigFileChange Callback() {
    return [this](const ConfigFileChangeEvent& event) {
      std::lock_guard lock(mu_);
      events_.push_back(event);
    };
  }
  std::vector<ConfigFileChangeEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t Size() const { return Events().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<ConfigFileChangeEvent> events_;
};

class FileFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimings();
    crypto::RegisterCryptoFilter();
    lines_ = corvane::testing::InstallCapturingLogger(&log::ConfigBaseLogger);
    config_.Init();
    config_.SetDefault();
    config_.GetConfigFile().GetLocalCache().SetPersistDir(dir_.path());
    config_.GetGlobal().GetClient().SetLabels({{"env", "test"}});
  }

  static void SetTimings(std::chrono::milliseconds start_delay = std::chrono::milliseconds(10)) {
    SetConfigFlowTimingsForTesting({.retry_delay_unit = kUnit,
                                    .long_poll_start_delay = start_delay,
                                    .long_poll_failure_pause = std::chrono::milliseconds(50),
                                    .group_sync_interval = std::chrono::milliseconds(10)});
  }

  ConfigFileFlow& Flow(configfilter::Chain chain = {}, events::EventReporterChain reporters = {}) {
    auto flow = NewConfigFileFlow(connector_, std::move(chain), config_, std::move(reporters));
    EXPECT_TRUE(flow.ok());
    flow_ = std::move(flow).value();
    return *flow_;
  }

  configfilter::Chain CryptoChain() {
    auto filter = std::make_shared<crypto::CryptoFilter>();
    InitContext ctx;
    ctx.Config = &config_;
    EXPECT_TRUE(filter->Init(ctx).ok());
    return configfilter::Chain({filter});
  }

  std::shared_ptr<ConfigFile> Get(const std::string& name, bool subscribe = true,
                                  GetConfigFileRequestMode mode = AgentMode) {
    auto file = flow_->GetConfigFile(
        {.Namespace = kNs, .FileGroup = kGroup, .FileName = name, .Subscribe = subscribe, .Mode = mode});
    EXPECT_TRUE(file.ok());
    return file.ok() ? *file : nullptr;
  }

  std::string CachePath(const std::string& name) const { return dir_ / CacheFileName(kNs, kGroup, name); }

  // The answer scripted last has been handled once the next watch call arrives.
  void AwaitWatchCalls(std::size_t count) {
    ASSERT_TRUE(corvane::testing::WaitFor([&] { return connector_->WatchCount() >= count; }, kDeadline))
        << "watch calls: " << connector_->WatchCount() << ", wanted " << count;
  }

  corvane::testing::TempDir dir_;
  ConfigurationImpl config_;
  std::shared_ptr<corvane::testing::CapturingLogger> lines_;
  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  std::unique_ptr<ConfigFileFlow> flow_;  // destroyed before the connector
};

TEST_F(FileFlowTest, SubscribedRequestsShareOneObjectAndOnePull) {
  connector_->SetRelease("a.yaml", Released("k: v", 3));
  Flow();

  std::vector<std::shared_ptr<ConfigFile>> got(4);
  {
    std::vector<std::jthread> callers;
    for (auto& slot : got) callers.emplace_back([&] { slot = Get("a.yaml"); });
  }
  for (const auto& file : got) EXPECT_EQ(file, got[0]);
  EXPECT_EQ(Get("a.yaml"), got[0]);
  EXPECT_EQ(got[0]->GetContent(), "k: v");

  const auto pulls = connector_->Pulls();
  ASSERT_EQ(pulls.size(), 1u);
  const Record& request = pulls[0].request;
  EXPECT_EQ(request.Version, 0u);
  EXPECT_EQ(request.Mode, AgentMode);
  EXPECT_THAT(request.Tags, ElementsAre(ConfigFileTag{"env", "test"}));
  EXPECT_TRUE(lines_->Contains(
      "INFO [Config] start pull config file. config file = {Namespace:ns FileGroup:app FileName:a.yaml Mode:1}, "
      "version = 0"));
  EXPECT_TRUE(lines_->Contains(
      "INFO [Config] add long polling config file. metadata corvane::DefaultConfigFileMetadata{Namespace:\"ns\", "
      "FileGroup:\"app\", FileName:\"a.yaml\", Mode:1}, version: 3"));
}

TEST_F(FileFlowTest, UnsubscribedRequestsGetOwnObjectsAndAreNotWatched) {
  connector_->SetRelease("a.yaml", Released("a", 3));
  connector_->SetRelease("b.yaml", Released("b", 1));
  Flow();

  auto first = Get("b.yaml", /*subscribe=*/false);
  auto second = Get("b.yaml", /*subscribe=*/false);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->GetContent(), "b");
  EXPECT_EQ(connector_->PullCount(), 2u);
  EXPECT_EQ(connector_->WatchCount(), 0u) << "no subscription, no long polling";

  Get("a.yaml");
  AwaitWatchCalls(1);
  const auto watched = connector_->Watches().at(0);
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0].FileName, "a.yaml");
  EXPECT_EQ(watched[0].Version, 3u);
  EXPECT_EQ(watched[0].Mode, SDKMode) << "watch entries never carry the request mode";
  EXPECT_TRUE(watched[0].Tags.empty());
}

// Attempts are paused 1, 2, 4 units; the pauses keep growing over the repository's life.
TEST_F(FileFlowTest, CentreDownGivesAnEmptyObjectAfterGrowingPauses) {
  config_.GetConfigFile().GetLocalCache().SetFallbackToLocalCache(false);
  connector_->SetOutage(FakeConnector::Outage::kServerCode);
  Flow();

  const auto start = Clock::now();
  auto file = Get("down.yaml");
  const auto elapsed = Clock::now() - start;
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->HasContent());
  EXPECT_EQ(file->GetContent(), "");
  auto pulls = connector_->Pulls();
  ASSERT_EQ(pulls.size(), 3u);
  EXPECT_GE(pulls[1].at - pulls[0].at, 1 * kUnit);
  EXPECT_GE(pulls[2].at - pulls[1].at, 2 * kUnit);
  EXPECT_GE(elapsed, 7 * kUnit) << "the third failure is paused too";
  for (int attempt : {0, 1, 2}) {
    EXPECT_TRUE(lines_->Contains(
        fmt::format("ERROR [Config] pull response with unexpected code. retry-times={} code=500000", attempt)));
  }

  // A notified version pulls again; the pauses go on from where they were.
  connector_->SetOutage(FakeConnector::Outage::kTransport);
  AwaitWatchCalls(1);
  connector_->AnswerWatchWithChange("down.yaml", 5);
  AwaitWatchCalls(2);
  pulls = connector_->Pulls();
  ASSERT_EQ(pulls.size(), 6u);
  EXPECT_EQ(pulls[3].request.Version, 5u);
  EXPECT_GE(pulls[4].at - pulls[3].at, 8 * kUnit);
  EXPECT_GE(pulls[5].at - pulls[4].at, 16 * kUnit);
  EXPECT_TRUE(lines_->Contains("ERROR [Config] failed to pull config file. retry times = 2, err = "));
  EXPECT_FALSE(file->HasContent());
}

// A release fetched while the centre was up is served from the cache once it
// is down, decrypted through the chain when it was encrypted; unless falling
// back is switched off.
TEST_F(FileFlowTest, FallbackServesTheCachedRelease) {
  struct Case {
    bool encrypted;
    bool fallback;
  };
  for (const Case c : {Case{false, true}, Case{true, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(fmt::format("encrypted={} fallback={}", c.encrypted, c.fallback));
    connector_ = std::make_shared<FakeConnector>();
    std::filesystem::remove(CachePath("cached.yaml"));
    config_.GetConfigFile().GetLocalCache().SetFallbackToLocalCache(c.fallback);
    connector_->SetRelease("cached.yaml", Released("secret: 1", 4, c.encrypted));
    Flow(c.encrypted ? CryptoChain() : configfilter::Chain{});

    auto fresh = Get("cached.yaml", /*subscribe=*/false);
    EXPECT_EQ(fresh->GetContent(), "secret: 1");
    ASSERT_TRUE(std::filesystem::exists(CachePath("cached.yaml")));

    connector_->SetOutage(FakeConnector::Outage::kTransport);
    const std::size_t before = connector_->PullCount();
    auto fallen_back = Get("cached.yaml", /*subscribe=*/false);
    EXPECT_EQ(connector_->PullCount() - before, 3u) << "the cache is read without another server call";
    EXPECT_EQ(fallen_back->HasContent(), c.fallback);
    EXPECT_EQ(fallen_back->GetContent(), c.fallback ? "secret: 1" : "");
    EXPECT_EQ(lines_->Contains("ERROR [Config] fallback to local cache success."), c.fallback);
    lines_->Clear();
    flow_.reset();
  }
}

// Every kind of change, in the order fired, to queues and callbacks alike, and
// to the event reporters.
TEST_F(FileFlowTest, ChangesAreClassifiedAndDelivered) {
  auto failing = std::make_shared<RecordingReporter>(/*failing=*/true);
  auto reporter = std::make_shared<RecordingReporter>();
  Flow({}, {failing, reporter});
  auto file = Get("c.yaml");  // not released yet
  ASSERT_FALSE(file->HasContent());

  auto queue = file->AddChangeListenerWithChannel();
  EventLog callback;
  EventLog late;  // registered from inside a callback: sees only later changes
  file->AddChangeListener(callback.Callback());
  file->AddChangeListener([&, registered = false](const ConfigFileChangeEvent&) mutable {
    if (!registered) file->AddChangeListener(late.Callback());
    registered = true;
  });
  AwaitWatchCalls(1);

  const Persistent first_settings{"UTF-8", "/etc/app", "reload"};
  const Persistent second_settings{"GBK", "/etc/app2", ""};
  struct Step {
    const char* what;
    std::optional<Release> release;  // none: deleted on the centre
    std::uint64_t notified;
    ChangeType type;
    std::string old_value;
    std::string new_value;
    Persistent persistent;
  };
  const Step steps[] = {
      {"first release", Release{"one", 1, first_settings, {{"k", "a"}, {"k", "b"}}}, 1, Added, kNotExistedFileContent,
       "one", first_settings},
      {"same version again", Release{"one", 1, first_settings, {}}, 2, NotChanged, "one", "one", first_settings},
      {"new content", Release{"two", 4, second_settings, {}}, 4, Modified, "one", "two", second_settings},
      {"deleted", std::nullopt, 5, Deleted, "two", "", Persistent{}},
      {"released again", Release{"three", 6, {}, {}}, 6, Modified, "", "three", Persistent{}},
  };
  std::size_t watches = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.release) {
      connector_->SetRelease("c.yaml", *step.release);
    } else {
      connector_->Remove("c.yaml");
    }
    connector_->AnswerWatchWithChange("c.yaml", step.notified);
    AwaitWatchCalls(++watches);
    auto event = queue->GetFor(kDeadline);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->ChangeType, step.type);
    EXPECT_EQ(event->OldValue, step.old_value);
    EXPECT_EQ(event->NewValue, step.new_value);
    EXPECT_EQ(event->Persistent, step.persistent);
    EXPECT_EQ(event->ConfigFileMetadata->GetFileName(), "c.yaml");
    EXPECT_EQ(file->GetContent(), step.new_value);
    EXPECT_EQ(file->HasContent(), !step.new_value.empty());
    EXPECT_EQ(std::filesystem::exists(CachePath("c.yaml")), step.release.has_value());
    if (step.type == Added) {
      EXPECT_EQ(file->GetLabels(), (std::map<std::string, std::string>{{"k", "b"}}));
    }

    if (step.type == NotChanged) {
      // A stale answer (older than the held release) is neither saved nor fired.
      connector_->SetRelease("c.yaml", Released("stale", 0));
      connector_->AnswerWatchWithChange("c.yaml", 3);
      AwaitWatchCalls(++watches);
      EXPECT_EQ(file->GetContent(), "one");
      EXPECT_EQ(queue->size(), 0u);
    }
  }
  EXPECT_EQ(file->GetPersistent(), Persistent{}) << "kept from creation, when the file did not exist";

  const auto seen = callback.Events();
  ASSERT_EQ(seen.size(), std::size(steps));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].ChangeType, steps[i].type);
  EXPECT_EQ(late.Size(), std::size(steps) - 1);

  // The creation's not-found plus five changes, to both reporters in turn.
  EXPECT_EQ(failing->Events().size(), reporter->Events().size());
  const auto reported = reporter->Events();
  ASSERT_EQ(reported.size(), 1 + std::size(steps));
  std::vector<std::string> versions;
  for (const auto& event : reported) {
    EXPECT_EQ(event.BaseType, events::ConfigBaseEvent);
    EXPECT_EQ(event.Event.EventName, "ConfigUpdated");
    EXPECT_EQ(event.Event.ClientType, "agent");
    EXPECT_EQ(event.Event.Namespace, kNs);
    EXPECT_EQ(event.Event.ConfigGroup, kGroup);
    EXPECT_EQ(event.Event.ConfigFileName, "c.yaml");
    EXPECT_EQ(event.Event.ClientId, "");
    EXPECT_THAT(event.Event.EventTime,
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    versions.push_back(event.Event.ConfigFileVersion);
  }
  EXPECT_THAT(versions, ElementsAre("", "v1", "v1", "v4", "", "v6"));
  EXPECT_TRUE(lines_->Contains("ERROR [Config] report event({BaseType:0 ConfigEvent:{EventName:ConfigUpdated"));
}

TEST_F(FileFlowTest, LongPollingKeepsTheHighestAnnouncedVersion) {
  connector_->SetRelease("w.yaml", Released("w", 3));
  Flow();
  Get("w.yaml");
  AwaitWatchCalls(1);
  std::size_t watches = 1;
  auto next = [&](SDKResult<ConfigFileResponse> answer) {
    connector_->AnswerWatch(std::move(answer));
    AwaitWatchCalls(++watches);
    return connector_->Watches().back().at(0).Version;
  };
  auto change = [](const std::string& name, std::uint64_t version) {
    ConfigFileResponse answer = Answer(configconnector::kExecuteSuccess);
    answer.File->Namespace = kNs;
    answer.File->FileGroup = kGroup;
    answer.File->FileName = name;
    answer.File->Version = version;
    return answer;
  };

  EXPECT_EQ(next(change("w.yaml", 2)), 3u) << "an older announcement keeps the known version";
  EXPECT_EQ(next(Answer(configconnector::kDataNoChange)), 3u);
  EXPECT_EQ(next(change("other.yaml", 9)), 3u);
  EXPECT_EQ(next(Answer(configconnector::kExecuteSuccess)), 3u) << "an answer without a file";
  EXPECT_EQ(connector_->PullCount(), 1u) << "none of these pulls";

  const auto before_failure = Clock::now();
  EXPECT_EQ(next(Fail(NewSDKError(ErrCodeNetworkError, nullptr, "reset"))), 3u);
  EXPECT_EQ(next(Answer(500000)), 3u);
  EXPECT_GE(Clock::now() - before_failure, std::chrono::milliseconds(100)) << "a pause after each failure";
  EXPECT_TRUE(lines_->Contains("ERROR [Config] long polling failed. Corvane-1007(ErrCodeNetworkError): reset"));
  EXPECT_TRUE(lines_->Contains("ERROR [Config] long polling result with unexpect code. code = 500000"));

  connector_->SetRelease("w.yaml", Released("w7", 7));
  EXPECT_EQ(next(change("w.yaml", 7)), 7u);
  ASSERT_EQ(connector_->PullCount(), 2u);
  EXPECT_EQ(connector_->Pulls().back().request.Version, 7u) << "the pull asks with the announced version";
  EXPECT_TRUE(lines_->Contains(
      "INFO [Config] received change event by long polling. file = namespace=nsgroup=appfile_name=w.yaml"
      "version=7encrypt=falsetags=null, new version = 7, old version = 3"));
}

// Delivery never drops a change: a queue nobody reads holds the task up, and
// with it every later change of every file of the flow.
TEST_F(FileFlowTest, FullQueueHoldsUpLaterChanges) {
  connector_->SetRelease("x.yaml", Released("x0", 1));
  connector_->SetRelease("y.yaml", Released("y0", 1));
  Flow();
  auto x = Get("x.yaml");
  auto y = Get("y.yaml");
  auto unread = x->AddChangeListenerWithChannel();
  EventLog y_events;
  y->AddChangeListener(y_events.Callback());
  AwaitWatchCalls(1);

  std::uint64_t version = 1;
  std::size_t watches = 1;
  auto change_x = [&](bool handled) {
    ++version;
    connector_->SetRelease("x.yaml", Released("x" + std::to_string(version), version));
    connector_->AnswerWatchWithChange("x.yaml", version);
    if (handled) AwaitWatchCalls(++watches);
  };
  for (std::size_t i = 0; i < kConfigFileChangeQueueSize; ++i) change_x(/*handled=*/true);
  EXPECT_EQ(unread->size(), kConfigFileChangeQueueSize);

  change_x(/*handled=*/false);  // the 65th waits for room
  connector_->SetRelease("y.yaml", Released("y1", 2));
  connector_->AnswerWatchWithChange("y.yaml", 2);
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return x->GetContent() == "x" + std::to_string(version); }, kDeadline));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(y_events.Size(), 0u) << "y's change waits behind x's full queue";

  ASSERT_TRUE(unread->Get().has_value());
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return y_events.Size() == 1; }, kDeadline));
  EXPECT_EQ(y_events.Events()[0].NewValue, "y1");
  EXPECT_EQ(unread->size(), kConfigFileChangeQueueSize);

  // Blocked in a put again: Destroy still returns.
  AwaitWatchCalls(watches + 2);
  change_x(/*handled=*/false);
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return x->GetContent() == "x" + std::to_string(version); }, kDeadline));
  flow_->Destroy();
  EXPECT_EQ(unread->size(), kConfigFileChangeQueueSize);
}

TEST_F(FileFlowTest, DestroyCancelsAHeldWatchAndNothingRunsAfterIt) {
  connector_->SetRelease("d.yaml", Released("d", 1));
  Flow();
  Get("d.yaml");
  AwaitWatchCalls(1);  // held by the centre: nothing is scripted

  const auto start = Clock::now();
  flow_->Destroy();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  connector_->AnswerWatchWithChange("d.yaml", 2);
  EXPECT_EQ(connector_->WatchCount(), 1u);
  EXPECT_EQ(connector_->PullCount(), 1u);
  EXPECT_TRUE(lines_->Contains("INFO [Config] long polling task stopped"));
  flow_->Destroy();  // again: nothing left to do
}

TEST_F(FileFlowTest, DestroyWithoutCancellableWatchWaitsForTheCallAndIgnoresItsAnswer) {
  connector_->SetCancellable(false);
  connector_->SetRelease("d.yaml", Released("d", 1));
  Flow();
  auto file = Get("d.yaml");
  AwaitWatchCalls(1);

  std::jthread destroyer([&] { flow_->Destroy(); });
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return connector_->CancelRequested(); }, kDeadline));
  connector_->SetRelease("d.yaml", Released("d2", 2));
  connector_->AnswerWatchWithChange("d.yaml", 2);
  destroyer.join();
  EXPECT_EQ(connector_->PullCount(), 1u) << "the announcement came after Destroy";
  EXPECT_EQ(file->GetContent(), "d");
  EXPECT_EQ(connector_->WatchCount(), 1u);
}

TEST_F(FileFlowTest, DestroyBeforeTheFirstWatchSendsNone) {
  SetTimings(std::chrono::hours(1));
  connector_->SetRelease("d.yaml", Released("d", 1));
  Flow();
  Get("d.yaml");
  const auto start = Clock::now();
  flow_->Destroy();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(connector_->WatchCount(), 0u);
}

TEST_F(FileFlowTest, CreateUpdatePublishCheckNamesAndReportCodes) {
  Flow();
  auto create = [&](const std::string& ns, const std::string& group, const std::string& name) {
    return flow_->CreateConfigFile(ns, group, name, "body");
  };
  auto update = [&](const std::string& ns, const std::string& group, const std::string& name) {
    return flow_->UpdateConfigFile(ns, group, name, "body");
  };
  auto publish = [&](const std::string& ns, const std::string& group, const std::string& name) {
    return flow_->PublishConfigFile(ns, group, name);
  };
  const std::vector<
      std::pair<std::string, std::function<SDKStatus(const std::string&, const std::string&, const std::string&)>>>
      ops = {{"create", create}, {"update", update}, {"publish", publish}};

  struct Invalid {
    std::string ns, group, name, cause;
  };
  for (const auto& [verb, op] : ops) {
    SCOPED_TRACE(verb);
    const std::size_t writes_before = connector_->Writes().size();
    for (const Invalid& c :
         {Invalid{"ns", "", "f", "fileGroup cannot be empty"}, Invalid{"", "", "", "namespace connot be empty"},
          Invalid{"ns", "g", "", "fileName cannot be empty"}}) {
      auto st = op(c.ns, c.group, c.name);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error()->ErrorCode(), ErrCodeAPIInvalidArgument);
      EXPECT_EQ(st.error()->Detail(), "");
      EXPECT_EQ(st.error()->Cause().Message(), c.cause);
    }
    EXPECT_EQ(connector_->Writes().size(), writes_before) << "invalid names never reach the centre";

    connector_->SetWriteAnswer(Answer(400001));
    auto refused = op("ns", "g", "f");
    ASSERT_FALSE(refused.ok());
    const std::string text = fmt::format(
        "failed to {} config file. namespace = ns, fileGroup = g, fileName = f, response code = 400001", verb);
    EXPECT_EQ(refused.error()->ErrorCode(), ErrCodeInternalError);
    EXPECT_EQ(refused.error()->Detail(), text);
    EXPECT_FALSE(refused.error()->Cause().present());
    EXPECT_TRUE(lines_->Contains("INFO [Config] " + text));

    const SDKErrorPtr transport = NewSDKError(ErrCodeNetworkError, nullptr, "down");
    connector_->SetWriteAnswer(Fail(transport));
    auto failed = op("ns", "g", "f");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), transport) << "the connector's error, unchanged";

    connector_->SetWriteAnswer(Answer(configconnector::kExecuteSuccess));
    EXPECT_TRUE(op("ns", "g", "f").ok());
  }
  const auto writes = connector_->Writes();
  ASSERT_EQ(writes.size(), 9u);
  EXPECT_EQ(writes[0].first, "create");
  EXPECT_EQ(writes[0].second.GetContent(), "body");
  EXPECT_EQ(writes[3].first, "update");
  EXPECT_EQ(writes[3].second.GetContent(), "body");
  EXPECT_EQ(writes[6].first, "publish");
  EXPECT_EQ(writes[6].second.GetContent(), "");
  EXPECT_EQ(writes[6].second.FileName, "f");
}

// The composed flow serves files and groups and stops both tasks.
TEST_F(FileFlowTest, ConfigFlowComposesFileAndGroupFlows) {
  connector_->SetRelease("a.yaml", Released("a", 1));
  auto flow = NewConfigFlow(connector_, {}, config_, {});
  ASSERT_TRUE(flow.ok());
  auto file = (*flow)->GetConfigFile({.Namespace = kNs, .FileGroup = kGroup, .FileName = "a.yaml", .Subscribe = true});
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)->GetContent(), "a");
  EXPECT_TRUE((*flow)->GetConfigGroup(kNs, kGroup).ok());
  AwaitWatchCalls(1);
  (*flow)->Destroy();
  EXPECT_TRUE(connector_->CancelRequested());

  // A cache directory that cannot be made fails the whole flow.
  corvane::testing::WriteFile(dir_ / "not-a-dir", "x");
  config_.GetConfigFile().GetLocalCache().SetPersistDir(dir_ / "not-a-dir");
  auto failed = NewConfigFlow(connector_, {}, config_, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error()->ErrorCode(), ErrCodeAPIInvalidConfig);
}

// The file flow over the real gRPC connector against the fake centre: a
// subscribed file is fetched, watched, and its next release arrives as a change.
TEST(FileFlowEndToEnd, ReleaseOnTheCentreReachesTheFileObject) {
  SetConfigFlowTimingsForTesting({.retry_delay_unit = kUnit,
                                  .long_poll_start_delay = std::chrono::milliseconds(10),
                                  .long_poll_failure_pause = std::chrono::milliseconds(50),
                                  .group_sync_interval = std::chrono::milliseconds(10)});
  configconnector::RegisterCorvaneConfigConnector();
  corvane::testing::FakeConfigCentre centre;
  centre.SetWatchHold(std::chrono::milliseconds(200));
  centre.Release(corvane::testing::FakeConfigCentre::File(kNs, kGroup, "e2e.yaml", "k: 1", 1));
  corvane::testing::TempDir dir;
  ConfigurationImpl config;
  config.Init();
  config.GetConfigFile().GetConfigConnectorConfig().SetAddresses({centre.Address()});
  config.GetConfigFile().GetConfigConnectorConfig().SetConnectTimeout(std::chrono::seconds(1));
  config.GetConfigFile().GetLocalCache().SetPersistDir(dir.path());
  config.SetDefault();

  auto connector = std::make_shared<configconnector::CorvaneConnector>();
  ValueContext values;
  InitContext ctx;
  ctx.Config = &config;
  ctx.ValueCtx = &values;
  ASSERT_TRUE(connector->Init(ctx).ok());
  auto flow = NewConfigFileFlow(connector, {}, config, {});
  ASSERT_TRUE(flow.ok());

  auto file = (*flow)->GetConfigFile(
      {.Namespace = kNs, .FileGroup = kGroup, .FileName = "e2e.yaml", .Subscribe = true, .Mode = AgentMode});
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)->GetContent(), "k: 1");
  auto changes = (*file)->AddChangeListenerWithChannel();
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return !centre.Calls("WatchConfigFiles").empty(); }, kDeadline));

  centre.Release(corvane::testing::FakeConfigCentre::File(kNs, kGroup, "e2e.yaml", "k: 2", 2));
  auto change = changes->GetFor(kDeadline);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->ChangeType, Modified);
  EXPECT_EQ(change->OldValue, "k: 1");
  EXPECT_EQ(change->NewValue, "k: 2");
  EXPECT_EQ((*file)->GetContent(), "k: 2");

  const auto& watch = centre.Calls("WatchConfigFiles").front().RequestAs<v1::ClientWatchConfigFileRequest>();
  ASSERT_EQ(watch.watch_files_size(), 1);
  EXPECT_EQ(watch.watch_files(0).file_name().value(), "e2e.yaml");
  EXPECT_EQ(watch.watch_files(0).version().value(), 1u);

  // Without a cancellable watch the held call ends with the centre's hold;
  // the joined task sends nothing after that.
  (*flow)->Destroy();
  const std::size_t watches = centre.Calls("WatchConfigFiles").size();
  centre.Release(corvane::testing::FakeConfigCentre::File(kNs, kGroup, "e2e.yaml", "k: 3", 3));
  EXPECT_EQ(centre.Calls("WatchConfigFiles").size(), watches);
  EXPECT_EQ((*file)->GetContent(), "k: 2");
  EXPECT_TRUE(connector->Destroy().ok());
}

}  // namespace
}  // namespace corvane::configuration
