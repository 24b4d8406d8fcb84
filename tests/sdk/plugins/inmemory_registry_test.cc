// The "inmemory" local registry's backup files in a temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/file_io.h"
#include "corvane/config/configuration_impl.h"
#include "response.pb.h"
#include "sdk/plugins/localregistry/inmemory/local_cache.h"
#include "support/capturing_logger.h"

namespace corvane::localregistry {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kClientInfo = "client_info.json";

v1::Response ReportAnswer(const std::string& region) {
  v1::Response response;
  response.mutable_code()->set_value(200000);
  response.mutable_client()->mutable_location()->mutable_region()->set_value(region);
  response.mutable_client()->mutable_location()->mutable_zone()->set_value("sz");
  return response;
}

class InMemoryRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_log_ = testing::InstallCapturingLogger(&log::ConfigBaseLogger);
    dir_ = fs::temp_directory_path() /
           ("corvane-registry-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    config_.Init();
    LocalCache().SetPersistDir((dir_ / "backup").string());
    LocalCache().SetPersistRetryInterval(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    if (registry_) (void)registry_->Destroy();
    fs::remove_all(dir_);
  }

  LocalCacheConfigImpl& LocalCache() { return config_.GetConsumer().GetLocalCache(); }

  SDKStatus StartRegistry() {
    config_.SetDefault();
    registry_ = std::make_unique<localregistry::LocalCache>();
    InitContext ctx;
    ctx.Config = &config_;
    if (auto st = registry_->Init(ctx); !st.ok()) return st;
    return registry_->Start();
  }

  // The backup file's text once it reads `expected`, or the last text seen at a generous deadline.
  static std::string AwaitFileText(const fs::path& path, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      auto read = ReadWholeFile(path.string());
      text = read.ok() ? *read : std::string();
      if (text == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return text;
  }

  fs::path dir_;
  std::shared_ptr<testing::CapturingLogger> base_log_;
  ConfigurationImpl config_;
  std::unique_ptr<localregistry::LocalCache> registry_;
};

TEST_F(InMemoryRegistryTest, PersistsTheLatestMessageAsProtobufJsonAndLoadsItBack) {
  ASSERT_TRUE(StartRegistry().ok());
  EXPECT_TRUE(base_log_->Contains("INFO LocalCache Real persistDir:" + (dir_ / "backup").string()));
  ASSERT_TRUE(registry_->PersistMessage(kClientInfo, ReportAnswer("north")).ok());
  v1::Response latest = ReportAnswer("south");
  ASSERT_TRUE(registry_->PersistMessage(kClientInfo, latest).ok());
  latest.mutable_client()->mutable_location()->mutable_region()->set_value("changed after the call");

  const fs::path file = dir_ / "backup" / kClientInfo;
  const std::string expected = R"({"code":200000,"client":{"location":{"region":"south","zone":"sz"}}})";
  EXPECT_EQ(AwaitFileText(file, expected), expected);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  v1::Response loaded;
  ASSERT_TRUE(registry_->LoadPersistedMessage(kClientInfo, loaded).ok());
  EXPECT_EQ(loaded.client().location().region().value(), "south");
  EXPECT_EQ(loaded.code().value(), 200000u);
}

TEST_F(InMemoryRegistryTest, DamagedAndMissingFilesFailAndLeaveTheMessageAlone) {
  LocalCache().SetPersistMaxReadRetry(2);
  ASSERT_TRUE(StartRegistry().ok());
  v1::Response message = ReportAnswer("kept");
  const fs::path file = dir_ / "backup" / kClientInfo;

  auto missing = registry_->LoadPersistedMessage(kClientInfo, message);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error()->ErrorCode(), ErrCodeDiskError);
  EXPECT_THAT(missing.error()->Detail(),
              StartsWith("load message from " + file.string() + " failed after retry 0 times Corvane-3001"));
  EXPECT_THAT(missing.error()->Detail(), HasSubstr("fail to read file cache"));

  ASSERT_TRUE(WriteNewFile(file.string(), R"({"code":200000,"client":{"location":{"reg)").ok());
  auto damaged = registry_->LoadPersistedMessage(kClientInfo, message);
  ASSERT_FALSE(damaged.ok());
  EXPECT_THAT(damaged.error()->Detail(), StartsWith("load message from " + file.string() +
                                                    " failed after retry 3 times Fail to unmarshal file cache: "));
  EXPECT_EQ(message.client().location().region().value(), "kept");

  // Only the first JSON value counts: what follows it is not part of the message.
  ASSERT_TRUE(WriteNewFile(file.string(), R"({"code":200000} trailing {"code":1})").ok());
  ASSERT_TRUE(registry_->LoadPersistedMessage(kClientInfo, message).ok());
  EXPECT_EQ(message.code().value(), 200000u);
  EXPECT_FALSE(message.has_client());
}

TEST_F(InMemoryRegistryTest, WritesNothingWhenPersistenceIsOff) {
  LocalCache().SetPersistEnable(false);
  ASSERT_TRUE(StartRegistry().ok());
  ASSERT_TRUE(registry_->PersistMessage(kClientInfo, ReportAnswer("south")).ok());
  ASSERT_TRUE(registry_->Destroy().ok());
  EXPECT_FALSE(fs::exists(dir_ / "backup"));
}

TEST_F(InMemoryRegistryTest, InitFailsWhenTheBackupDirectoryIsAFile) {
  fs::create_directories(dir_);
  ASSERT_TRUE(WriteNewFile((dir_ / "backup").string(), "not a directory").ok());
  auto st = StartRegistry();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error()->ErrorCode(), ErrCodeAPIInvalidConfig);
  EXPECT_EQ(st.error()->Detail(), "fail to init cachePersistHandler");
  EXPECT_EQ(st.error()->Cause().sdk_error()->ErrorCode(), ErrCodeDiskError);
}

TEST_F(InMemoryRegistryTest, DestroyStopsAndJoinsTheWriter) {
  ASSERT_TRUE(StartRegistry().ok());
  ASSERT_TRUE(registry_->PersistMessage(kClientInfo, ReportAnswer("south")).ok());
  ASSERT_TRUE(registry_->Destroy().ok());
  EXPECT_EQ(base_log_->Count("eliminateExpiredCache of inmemory localRegistry has been terminated"), 1u);
  ASSERT_TRUE(registry_->Destroy().ok());
  ASSERT_TRUE(registry_->Start().ok());  // a destroyed registry starts nothing again
  EXPECT_EQ(base_log_->Count("eliminateExpiredCache of inmemory localRegistry has been terminated"), 1u);
}

}  // namespace
}  // namespace corvane::localregistry
