// The file flow's test bench: a scriptable in-process connector, a recording
// event reporter and a fixture that builds the flow on them with short pauses.
#pragma once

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
#include "sdk/contracts/client_timings.h"
#include "sdk/flow/configuration/cache_persist_handler.h"
#include "sdk/flow/configuration/config_file_flow.h"
#include "sdk/flow/configuration/config_file_repo.h"
#include "sdk/flow/configuration/config_flow.h"
#include "sdk/flow/configuration/long_polling.h"
#include "sdk/model/value_context.h"
#include "sdk/plugins/configconnector/corvane/corvane_connector.h"
#include "sdk/plugins/configfilter/crypto/crypto_filter.h"
#include "support/capturing_logger.h"
#include "support/fake_config_centre.h"
#include "support/test_support.h"

namespace corvane::configuration::file_flow_testing {

using Record = configconnector::ConfigFileRecord;
using configconnector::ConfigFileResponse;
using configconnector::ConfigFileTag;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Base step of the retry back-off; with jitter off, tests can predict each retry pause as a
// multiple of it.
constexpr auto kUnit = std::chrono::milliseconds(5);

// The short pauses of every flow the tests make.
inline ConfigFlowTimings ShortTimings(std::chrono::milliseconds start_delay = std::chrono::milliseconds(10)) {
  // Only the long-poll start delay varies per test. The failure pause and group sync interval are
  // kept at tens of milliseconds so a whole retry cycle fits well inside kDeadline.
  return ConfigFlowTimings{.retry_delay_unit = kUnit,
                           .long_poll_start_delay = start_delay,
                           .long_poll_failure_pause = std::chrono::milliseconds(50),
                           .group_sync_interval = std::chrono::milliseconds(10),
                           // Pauses at their ceilings, so tests can tell how they grow.
                           .retry_random = BackOff::NoJitter()};
}
// The namespace and group every test file lives in. The fake's change answers use them too, so a
// scripted change names a file the flow actually holds.
constexpr const char* kNs = "ns";
constexpr const char* kGroup = "app";
constexpr const char* kDataKey = "0123456789abcdef";
// Upper bound for every wait in the bench; waits return as soon as their condition holds, so
// passing tests do not take this long.
constexpr auto kDeadline = std::chrono::seconds(20);

// A release the fake centre serves for one file name.
struct Release {
  // Plain content. When encrypted is set, the fake encrypts it before serving.
  std::string content;
  // Served as the file's version, and as VersionName in the form "v" plus the number.
  std::uint64_t version = 0;
  Persistent persistent;
  std::vector<ConfigFileTag> tags;
  bool encrypted = false;
};

// Persistent and tags keep their defaults; tests that need them set the fields on the returned
// value.
inline Release Released(std::string content, std::uint64_t version, bool encrypted = false) {
  Release release;
  release.content = std::move(content);
  release.version = version;
  release.encrypted = encrypted;
  return release;
}

// A response carrying only a code, for scripting a watch or write answer that holds no file.
inline ConfigFileResponse Answer(std::uint32_t code) {
  ConfigFileResponse answer;
  answer.Code = code;
  return answer;
}

// One GetConfigFile call as the fake saw it: a copy of the request and the time it arrived, so
// tests can measure the spacing between retries.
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
  // kTransport makes GetConfigFile fail outright. kServerCode makes it succeed with code 500000
  // and no file data. Watches ignore the outage.
  enum class Outage { kNone, kTransport, kServerCode };

  // Replaces any earlier release of the same name; the flow only sees it on its next pull.
  void SetRelease(const std::string& name, Release release) {
    std::lock_guard lock(mu_);
    releases_[name] = std::move(release);
  }
  // Later pulls of this name get kNotFoundResource, as for a file that was never released.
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
  // Answers queue in order and each one is consumed by exactly one watch call. The notify wakes a
  // watch that is already blocked.
  void AnswerWatch(SDKResult<ConfigFileResponse> answer) {
    std::lock_guard lock(mu_);
    watch_answers_.push_back(std::move(answer));
    cv_.notify_all();
  }
  // Names only the file and version. The flow must pull again to learn the content, which
  // GetConfigFile then takes from releases_.
  void AnswerWatchWithChange(const std::string& name, std::uint64_t version) {
    ConfigFileResponse answer;
    answer.Code = configconnector::kExecuteSuccess;
    answer.File->Namespace = kNs;
    answer.File->FileGroup = kGroup;
    answer.File->FileName = name;
    answer.File->Version = version;
    AnswerWatch(answer);
  }
  // Every later create, update and publish call returns this same answer until it is set again.
  void SetWriteAnswer(SDKResult<ConfigFileResponse> answer) {
    std::lock_guard lock(mu_);
    write_answer_ = std::move(answer);
  }

  // Returns a copy taken under the lock, so tests can inspect it while flow threads keep calling
  // in.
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

  // Each call is recorded before the outage check, so failed pulls count too. Lookup uses only
  // FileName; namespace and group are copied back from the request.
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
    // Version 3 becomes "v3", for example.
    file.VersionName = "v" + std::to_string(release.version);
    file.Persistent = release.persistent;
    file.Tags = release.tags;
    if (release.encrypted) {
      // Without a public key the centre only says "encrypted"; with one it seals the data key under it.
      file.Encrypted = true;
      // Content is encrypted with the fixed data key. The result is dereferenced directly, so the
      // encryption is expected to succeed here.
      file.SourceContent = *crypto::AesCrypto().Encrypt(release.content, kDataKey);
      file.Tags.push_back(ConfigFileTag{configconnector::kEncryptAlgoTag, "AES"});
      // With a public key in the request, the data key is sealed under it and sent as a tag.
      // Without one, the file carries only the algorithm tag.
      if (!request.PublicKey.empty()) {
        file.Tags.push_back(
            ConfigFileTag{configconnector::kDataKeyTag, *crypto::EncryptToBase64(kDataKey, request.PublicKey)});
      }
    }
    return answer;
  }

  // The watched records are copied at call time, so later changes to the flow's records do not
  // alter what tests read. The call then blocks with the lock released until an answer is queued
  // or watches are cancelled.
  SDKResult<ConfigFileResponse> WatchConfigFiles(const std::vector<std::shared_ptr<Record>>& files) override {
    std::unique_lock lock(mu_);
    std::vector<Record> seen;
    for (const auto& file : files) seen.push_back(*file);
    watches_.push_back(std::move(seen));
    cv_.wait(lock, [&] { return cancelled_ || !watch_answers_.empty(); });
    // Queued answers still win after a cancel. Because cancelled_ is never reset, every later
    // watch with an empty queue fails at once.
    if (watch_answers_.empty()) return Fail(NewSDKError(ErrCodeNetworkError, nullptr, "watch cancelled"));
    auto answer = std::move(watch_answers_.front());
    watch_answers_.pop_front();
    return answer;
  }

  // The request is recorded even when cancelling is switched off, so tests can tell the flow
  // asked, while the blocked watch stays blocked.
  void CancelWatches() override {
    std::lock_guard lock(mu_);
    cancel_requested_ = true;
    if (!cancellable_) return;
    cancelled_ = true;
    cv_.notify_all();
  }

  // The three write calls differ only in the operation name stored with the record.
  SDKResult<ConfigFileResponse> CreateConfigFile(const Record& file) override { return Write("create", file); }
  SDKResult<ConfigFileResponse> UpdateConfigFile(const Record& file) override { return Write("update", file); }
  SDKResult<ConfigFileResponse> PublishConfigFile(const Record& file) override { return Write("publish", file); }
  // Group lookups always succeed, with an empty response.
  SDKResult<configconnector::ConfigGroupResponse> GetConfigGroup(const configconnector::ConfigGroup&) override {
    return configconnector::ConfigGroupResponse{};
  }

 private:
  SDKResult<ConfigFileResponse> Write(const std::string& op, const Record& file) {
    std::lock_guard lock(mu_);
    writes_.emplace_back(op, file);
    return write_answer_;
  }

  // Guards every field below. It is mutable so the const accessors can lock it.
  mutable std::mutex mu_;
  // Wakes blocked watch calls when an answer is queued or watches are cancelled.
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

// Stands in for the event reporters the flow is given.
class RecordingReporter final : public PluginBase, public events::EventReporter {
 public:
  explicit RecordingReporter(bool failing = false) : failing_(failing) {}
  // The event is kept even when failing_ is set, so tests can check both that the flow reported
  // and how it copes with the error.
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
  // The lambda captures this, so the log must outlive the file the callback is registered on.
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
  // Order matters here. Init and SetDefault run before the persist dir is pointed at the temp dir,
  // so the default does not replace it. The crypto filter is registered before any test builds
  // CryptoChain.
  void SetUp() override {
    crypto::RegisterCryptoFilter();
    lines_ = corvane::testing::InstallCapturingLogger(&log::ConfigBaseLogger);
    config_.Init();
    config_.SetDefault();
    config_.GetConfigFile().GetLocalCache().SetPersistDir(dir_.path());
    config_.GetGlobal().GetClient().SetLabels({{"env", "test"}});
  }

  // Each call builds a new flow and replaces flow_, which destroys the previous flow. Tests that
  // change timings_ must do so before calling this.
  ConfigFileFlow& Flow(configfilter::Chain chain = {}, events::EventReporterChain reporters = {}) {
    auto flow = NewConfigFileFlow(connector_, std::move(chain), config_, std::move(reporters), timings_);
    EXPECT_TRUE(flow.ok());
    flow_ = std::move(flow).value();
    return *flow_;
  }

  // The filter is initialised against this fixture's config, so it must come after SetUp.
  configfilter::Chain CryptoChain() {
    auto filter = std::make_shared<crypto::CryptoFilter>();
    InitContext ctx;
    ctx.Config = &config_;
    EXPECT_TRUE(filter->Init(ctx).ok());
    return configfilter::Chain({filter});
  }

  // A failed lookup is recorded as a test failure and yields nullptr, so callers that dereference
  // it crash instead of continuing.
  std::shared_ptr<ConfigFile> Get(const std::string& name, bool subscribe = true,
                                  GetConfigFileRequestMode mode = AgentMode) {
    auto file = flow_->GetConfigFile(
        {.Namespace = kNs, .FileGroup = kGroup, .FileName = name, .Subscribe = subscribe, .Mode = mode});
    EXPECT_TRUE(file.ok());
    return file.ok() ? *file : nullptr;
  }

  // The path where the flow's cache handler stores this file under dir_.
  std::string CachePath(const std::string& name) const { return dir_ / CacheFileName(kNs, kGroup, name); }

  // The answer scripted last has been handled once the next watch call arrives.
  void AwaitWatchCalls(std::size_t count) {
    // Counts watch calls since the connector was made, so callers pass a running total, not a
    // delta.
    ASSERT_TRUE(corvane::testing::WaitFor([&] { return connector_->WatchCount() >= count; }, kDeadline))
        << "watch calls: " << connector_->WatchCount() << ", wanted " << count;
  }

  // Declared first, so it is removed last, after the flow and connector that may still write into
  // it.
  corvane::testing::TempDir dir_;
  ConfigurationImpl config_;
  std::shared_ptr<corvane::testing::CapturingLogger> lines_;
  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  ConfigFlowTimings timings_ = ShortTimings();
  std::unique_ptr<ConfigFileFlow> flow_;  // destroyed before the connector
};

// The file flow over the real gRPC connector against a fake centre, with short pauses.
struct FlowOverGrpc {
  // The connector is registered and its address, timeout, persist dir and fallback set before
  // SetDefault runs, then Init is called with this object's config and values.
  explicit FlowOverGrpc(const corvane::testing::FakeConfigCentre& centre, bool fallback_to_local_cache = true,
                        const ConfigFlowTimings& timings = ShortTimings(), configfilter::Chain chain = {}) {
    configconnector::RegisterCorvaneConfigConnector();
    config.Init();
    config.GetConfigFile().GetConfigConnectorConfig().SetAddresses({centre.Address()});
    config.GetConfigFile().GetConfigConnectorConfig().SetConnectTimeout(std::chrono::seconds(1));
    config.GetConfigFile().GetLocalCache().SetPersistDir(dir.path());
    config.GetConfigFile().GetLocalCache().SetFallbackToLocalCache(fallback_to_local_cache);
    config.SetDefault();
    InitContext ctx;
    ctx.Config = &config;
    ctx.ValueCtx = &values;
    EXPECT_TRUE(connector->Init(ctx).ok());
    // No event reporters are given. The connector is shared, so the flow and this struct hold the
    // same one.
    auto made = NewConfigFileFlow(connector, std::move(chain), config, {}, timings);
    EXPECT_TRUE(made.ok());
    // On failure flow stays null, and Subscribe would dereference it.
    if (made.ok()) flow = std::move(made).value();
  }

  std::shared_ptr<ConfigFile> Subscribe(const std::string& name) const {
    auto file = flow->GetConfigFile(
        {.Namespace = kNs, .FileGroup = kGroup, .FileName = name, .Subscribe = true, .Mode = AgentMode});
    EXPECT_TRUE(file.ok());
    return file.ok() ? *file : nullptr;
  }

  // Members are destroyed in reverse order, so flow goes first, then the connector, and dir last.
  corvane::testing::TempDir dir;
  ConfigurationImpl config;
  ValueContext values;
  std::shared_ptr<configconnector::CorvaneConnector> connector = std::make_shared<configconnector::CorvaneConnector>();
  std::unique_ptr<ConfigFileFlow> flow;
};

}  // namespace corvane::configuration::file_flow_testing
