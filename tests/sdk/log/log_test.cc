// The slot container, creator registry, option checks and configLogger's errors.
#include "corvane/log.h"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::log {
namespace {

// Remembers what it was built with; logs nothing.
class RecordingLogger : public DirLogger {
 public:
  // Keeps the name, options and default level handed to its creator, so tests can check what the
  // config functions passed along.
  RecordingLogger(std::string name, Options options, int default_level)
      : name_(std::move(name)), options_(std::move(options)), default_level_(default_level) {}
  bool IsLevelEnabled(int) const override { return false; }
  SDKStatus SetLogLevel(int) override { return {}; }
  void Log(int, const SourceLocation&, std::string_view) override {}
  std::string GetLogDir() const override { return "recorded"; }

  const std::string& name() const { return name_; }
  const Options& options() const { return options_; }
  int default_level() const { return default_level_; }

 private:
  std::string name_;
  Options options_;
  int default_level_;
};

constexpr const char* kRecording = "recording";
constexpr const char* kFailing = "failing";

void RegisterTestCreators() {
  // The creator registry is shared by the whole process, so the two test creators are registered
  // once however many tests call this.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterLoggerCreator(
        kRecording,
        [](const std::string& name, const Options& options, int default_level) -> SDKResult<std::shared_ptr<Logger>> {
          return std::shared_ptr<Logger>(std::make_shared<RecordingLogger>(name, options, default_level));
        });
    RegisterLoggerCreator(kFailing, [](const std::string&, const Options&, int) -> SDKResult<std::shared_ptr<Logger>> {
      // Fails with ErrCodeDiskError, to show how a creator's failure is wrapped.
      return Fail(NewSDKError(ErrCodeDiskError, nullptr, "disk gone"));
    });
  });
}

// Default options for a path no test writes to; Verify accepts them.
Options ValidOptions() { return CreateDefaultLoggerOptions("/tmp/never-written/x.log", InfoLog); }

struct SlotCase {
  std::string name;
  SDKStatus (*config)(const std::string&, const Options&);
  SDKStatus (*config_default)(const std::string&);
  std::shared_ptr<Logger> (*get)();
  std::string default_file;
};

const std::vector<SlotCase>& Slots() {
  // One entry per logger slot: its name, its config and default-config functions, its getter and
  // its default file; GetAllLoggers is expected to return the slots in this order.
  static const std::vector<SlotCase> slots = {
      {"base", ConfigBaseLogger, ConfigDefaultBaseLogger, GetBaseLogger, "./corvane/log/base/corvane.log"},
      {"stat", ConfigStatLogger, ConfigDefaultStatLogger, GetStatLogger, "./corvane/log/stat/corvane-stat.log"},
      {"statReport", ConfigStatReportLogger, ConfigDefaultStatReportLogger, GetStatReportLogger,
       "./corvane/log/statReport/corvane-statReport.log"},
      {"detect", ConfigDetectLogger, ConfigDefaultDetectLogger, GetDetectLogger,
       "./corvane/log/detect/corvane-detect.log"},
      {"network", ConfigNetworkLogger, ConfigDefaultNetworkLogger, GetNetworkLogger,
       "./corvane/log/network/corvane-network.log"},
      {"cache", ConfigCacheLogger, ConfigDefaultCacheLogger, GetCacheLogger, "./corvane/log/cache/corvane-cache.log"},
  };
  return slots;
}

TEST(OptionsTest, VerifyListsEveryProblemInOrder) {
  EXPECT_TRUE(ValidOptions().Verify().ok());

  Options bad;
  bad.RotationMaxSize = 0;
  bad.RotationMaxAge = 0;
  bad.RotationMaxBackups = 0;
  bad.LogLevel = 7;
  auto st = bad.Verify();
  ASSERT_FALSE(st.ok());
  // Verify reports every problem at once, in the order path, backups, age, size, level; a
  // default-built Options has no RotateOutputPath, which with the three zeros and level 7 makes
  // five.
  EXPECT_EQ(st.error().message(),
            "5 errors occurred:\n"
            "\t* RotateOutputPath is required\n"
            "\t* RotationMaxBackups is required\n"
            "\t* RotationMaxAge is required\n"
            "\t* RotationMaxSize is required\n"
            "\t* logLevel must be in [0, 6], now is 7\n\n");

  Options negative = ValidOptions();
  negative.LogLevel = -1;
  st = negative.Verify();
  ASSERT_FALSE(st.ok());
  // A single problem gets the singular heading; the text still ends with a blank line.
  EXPECT_EQ(st.error().message(), "1 error occurred:\n\t* logLevel must be in [0, 6], now is -1\n\n");

  // Both ends of the range are valid levels.
  for (int level : {TraceLog, NoneLog}) {
    Options edge = ValidOptions();
    edge.LogLevel = level;
    EXPECT_TRUE(edge.Verify().ok()) << level;
  }
}

TEST(ConfigLoggerTest, EachSlotGetsItsOwnNamedLogger) {
  RegisterTestCreators();
  Options options = ValidOptions();
  options.OutputPaths = {"stdout"};
  for (const auto& slot : Slots()) {
    ASSERT_TRUE(slot.config(kRecording, options).ok()) << slot.name;
  }
  for (const auto& slot : Slots()) {
    auto logger = std::dynamic_pointer_cast<RecordingLogger>(slot.get());
    ASSERT_NE(logger, nullptr) << slot.name;
    EXPECT_EQ(logger->name(), slot.name);
    // Each creator gets DefaultLogLevel as its default level, whatever the options say.
    EXPECT_EQ(logger->default_level(), DefaultLogLevel);
    EXPECT_EQ(logger->options().OutputPaths, std::vector<std::string>{"stdout"});
  }
  // Replacing one slot leaves the others alone.
  auto stat_before = GetStatLogger();
  ASSERT_TRUE(ConfigBaseLogger(kRecording, options).ok());
  // The stat slot still holds the very same object.
  EXPECT_EQ(GetStatLogger(), stat_before);
}

TEST(ConfigLoggerTest, DefaultsUseTheSlotsFileAndTheLibraryDefaults) {
  RegisterTestCreators();
  for (const auto& slot : Slots()) {
    ASSERT_TRUE(slot.config_default(kRecording).ok()) << slot.name;
    auto logger = std::dynamic_pointer_cast<RecordingLogger>(slot.get());
    ASSERT_NE(logger, nullptr) << slot.name;
    const Options& got = logger->options();
    EXPECT_EQ(got.RotateOutputPath, slot.default_file);
    EXPECT_TRUE(got.OutputPaths.empty());
    // Default options have no extra outputs and send errors to stderr; rotation settings are 50
    // for size, 30 for age and 5 for backups.
    EXPECT_EQ(got.ErrorOutputPaths, std::vector<std::string>{"stderr"});
    EXPECT_EQ(got.RotationMaxSize, 50);
    EXPECT_EQ(got.RotationMaxAge, 30);
    EXPECT_EQ(got.RotationMaxBackups, 5);
    EXPECT_EQ(got.LogLevel, 2);
  }
}

TEST(ConfigLoggerTest, FailuresCarryTheirCodeAndLeaveTheSlotAlone) {
  RegisterTestCreators();
  ASSERT_TRUE(ConfigDetectLogger(kRecording, ValidOptions()).ok());
  const auto before = GetDetectLogger();

  auto unknown = ConfigDetectLogger("nosuch", ValidOptions());
  ASSERT_FALSE(unknown.ok());
  // In this test only the unknown plugin name gives ErrCodePluginError; bad options and a failing
  // creator both give ErrCodeAPIInvalidConfig.
  EXPECT_EQ(unknown.error()->ErrorCode(), ErrCodePluginError);
  EXPECT_EQ(unknown.error()->Detail(), "configLogger: plugin name nosuch not registered");

  Options bad = ValidOptions();
  bad.RotationMaxAge = 0;
  auto invalid = ConfigDetectLogger(kRecording, bad);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error()->ErrorCode(), ErrCodeAPIInvalidConfig);
  // The detail prints every option field in braces, with lists in square brackets separated by
  // spaces.
  EXPECT_EQ(invalid.error()->Detail(),
            "configLogger: fail to verify options {OutputPaths:[] ErrorOutputPaths:[stderr] "
            "RotateOutputPath:/tmp/never-written/x.log RotationMaxSize:50 RotationMaxAge:0 RotationMaxBackups:5 "
            "LogLevel:2}");
  // The Verify message becomes the cause.
  EXPECT_EQ(invalid.error()->Cause().Message(), "1 error occurred:\n\t* RotationMaxAge is required\n\n");

  Options two_outputs = ValidOptions();
  two_outputs.OutputPaths = {"stdout", "/tmp/y.log"};
  auto failed = ConfigDetectLogger(kFailing, two_outputs);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error()->ErrorCode(), ErrCodeAPIInvalidConfig);
  EXPECT_EQ(failed.error()->Detail(),
            "configLogger: fail to create logger for plugin failing, options {OutputPaths:[stdout /tmp/y.log] "
            "ErrorOutputPaths:[stderr] RotateOutputPath:/tmp/never-written/x.log RotationMaxSize:50 "
            "RotationMaxAge:30 RotationMaxBackups:5 LogLevel:2}");
  // The creator's own error is kept as the cause, with its disk-error code.
  EXPECT_EQ(failed.error()->Cause().sdk_error()->ErrorCode(), ErrCodeDiskError);

  // None of the three failures replaced the logger set before them.
  EXPECT_EQ(GetDetectLogger(), before);
}

TEST(RegisterDefaultLoggersTest, FillsEverySlotOnceWithItsDefaultDirectory) {
  RegisterDefaultLoggers();
  std::vector<std::shared_ptr<Logger>> first = GetAllLoggers();
  ASSERT_EQ(first.size(), Slots().size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    auto dir_logger = std::dynamic_pointer_cast<DirLogger>(first[i]);
    ASSERT_NE(dir_logger, nullptr) << Slots()[i].name;
    // Default loggers write under corvane/log/ plus the slot name, and allow Info but not Debug.
    EXPECT_EQ(dir_logger->GetLogDir(), "corvane/log/" + Slots()[i].name);
    EXPECT_TRUE(dir_logger->IsLevelEnabled(InfoLog));
    EXPECT_FALSE(dir_logger->IsLevelEnabled(DebugLog));
  }
  RegisterDefaultLoggers();
  // A second call leaves the registered loggers in place.
  EXPECT_EQ(GetAllLoggers(), first);
}

TEST(RegisterLoggerCreatorDeathTest, FailingDefaultsEndTheProcess) {
  // The threadsafe style re-runs the test binary for the child, so the failing registration
  // happens only there and this process's registry is untouched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto failing = [](const std::string&, const Options&, int) -> SDKResult<std::shared_ptr<Logger>> {
    return Fail(NewSDKError(ErrCodeDiskError, nullptr, "disk gone"));
  };
  // Registering a creator under zaplog builds the six default loggers with it; all six fail, their
  // errors are gathered in the order base, stat, detect, statReport, network, cache, and the
  // process exits with code 1.
  EXPECT_EXIT(RegisterLoggerCreator("zaplog", failing), ::testing::ExitedWithCode(1),
              "RegisterLoggerCreator failed, errs is 6 errors occurred:\n"
              "\t\\* fail to create default base logger zaplog .*disk gone.*\n"
              "\t\\* fail to create default stat logger zaplog .*\n"
              "\t\\* fail to create default detect logger zaplog .*\n"
              "\t\\* fail to create default statReport logger zaplog .*\n"
              "\t\\* fail to create default network logger zaplog .*\n"
              "\t\\* fail to create default cache logger zaplog ");
}

}  // namespace
}  // namespace corvane::log
