// The "zaplog" logger: line format, level filtering, outputs and rotation.
#include "sdk/log/line_logger.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/rotating_file_writer.h"
#include "support/scoped_time_zone.h"
#include "support/test_support.h"

namespace corvane::log {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using corvane::testing::ScopedTimeZone;

// Splits on newlines; a trailing newline adds no empty line, so the count equals the number of
// entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fields after the time stamp: level, name, caller, message.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  // Splits on tabs, so the time stamp is fields[0], an entry has five fields and the message is at
  // index 4.
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  return fields;
}

// gtest's POSIX regular expressions rather than std::regex, which trips g++ 12's
// maybe-uninitialized warning in sanitizer builds.
const auto kLine = ::testing::MatchesRegex(
    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z\t[a-z]+\t[a-zA-Z]+\t"
    "log/line_logger_test\\.cc:[0-9]+\t.*");

class LineLoggerTest : public ::testing::Test {
 protected:
  std::string LogFile() const { return tmp_ / "logs/app.log"; }

  Options MakeOptions(int level) const {
    // Each test writes its rotating log under its own temporary directory and sends write errors
    // to errors.log there, so failures can be read back.
    Options options = CreateDefaultLoggerOptions(LogFile(), level);
    options.ErrorOutputPaths = {tmp_ / "errors.log"};
    return options;
  }

  std::shared_ptr<Logger> Make(const Options& options, const std::string& name = "base", int default_level = 2) {
    auto logger = NewZapLogger(name, options, default_level);
    EXPECT_TRUE(logger.ok()) << logger.error()->Error();
    // Returns nullptr on failure, after the EXPECT has recorded the error.
    return logger.ok() ? *logger : nullptr;
  }

  std::vector<std::string> LogLines() const { return Lines(testing::ReadFile(LogFile())); }

  testing::TempDir tmp_;
};

TEST_F(LineLoggerTest, WritesOneTabSeparatedLinePerEntry) {
  auto logger = Make(MakeOptions(TraceLog), "statReport");
  // The Infof call sits on the next line, and its caller field must name exactly that line.
  const int line = __LINE__ + 1;
  logger->Infof("fetched {} files from {}", 3, "127.0.0.1:8093");
  logger->Tracef("t");
  logger->Debugf("d");
  logger->Warnf("w {}", 1);
  logger->Errorf("e");

  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& l : lines) EXPECT_THAT(l, kLine);

  const auto first = Fields(lines[0]);
  ASSERT_EQ(first.size(), 5u);
  // The stamp is fixed width: date 10, space 1, time 8, dot 1, microseconds 6 and Z 1 make 27
  // characters.
  EXPECT_EQ(first[0].size(), 27u);
  EXPECT_EQ(first[1], "info");
  EXPECT_EQ(first[2], "statReport");
  EXPECT_EQ(first[3], "log/line_logger_test.cc:" + std::to_string(line));
  EXPECT_EQ(first[4], "fetched 3 files from 127.0.0.1:8093");

  std::vector<std::string> levels;
  for (const auto& l : lines) levels.push_back(Fields(l)[1]);
  // Trace and debug entries are both written with the level name debug.
  EXPECT_THAT(levels, ::testing::ElementsAre("info", "debug", "debug", "warn", "error"));
}

TEST(ZapLogTimestampTest, LocalTimeWithMicrosecondsAndALiteralZ) {
  // 2024-03-05 14:07:09.004512 UTC.
  const auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1709647629004512LL));
  {
    ScopedTimeZone utc("UTC0");
    // Under UTC0 local time equals UTC, so the stamp shows the instant itself.
    EXPECT_EQ(FormatZapTimestamp(t), "2024-03-05 14:07:09.004512Z");
  }
  {
    ScopedTimeZone east("XYZ-8");
    // XYZ-8 is eight hours east of UTC, giving 14:07 + 8 h = 22:07, yet the suffix stays a literal
    // Z.
    EXPECT_EQ(FormatZapTimestamp(t), "2024-03-05 22:07:09.004512Z");
  }
}

TEST_F(LineLoggerTest, TextWithoutArgumentsIsWrittenVerbatim) {
  auto logger = Make(MakeOptions(InfoLog));
  // A call with only a text argument is not used as a format string, so percent signs, lone braces
  // and placeholders come out as given, including text chosen at run time.
  logger->Infof("disk 100% full, %s %d");
  logger->Infof("{");
  logger->Infof("}");
  logger->Infof("{} {:x}");
  const std::string runtime = "from a variable {0}";
  logger->Warnf(runtime);

  std::vector<std::string> messages;
  for (const auto& l : LogLines()) messages.push_back(Fields(l).back());
  EXPECT_THAT(messages, ::testing::ElementsAre("disk 100% full, %s %d", "{", "}", "{} {:x}", "from a variable {0}"));
}

// Counts how often it is formatted, to show that filtered lines cost no formatting.
struct Counted {
  std::atomic<int>* count;
};

}  // namespace
}  // namespace corvane::log

template <>
struct fmt::formatter<corvane::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const corvane::log::Counted& c, fmt::format_context& ctx) const {
    c.count->fetch_add(1);
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace corvane::log {
namespace {

TEST_F(LineLoggerTest, LevelFiltersBeforeFormatting) {
  std::atomic<int> formatted{0};
  auto logger = Make(MakeOptions(InfoLog));
  logger->Tracef("t {}", Counted{&formatted});
  logger->Debugf("d {}", Counted{&formatted});
  // Trace and debug are below Info, so their arguments were never formatted.
  EXPECT_EQ(formatted.load(), 0);
  logger->Infof("i {}", Counted{&formatted});
  EXPECT_EQ(formatted.load(), 1);

  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Fields(lines[0])[4], "i counted");
}

TEST_F(LineLoggerTest, LevelFromOptions) {
  struct Case {
    int option_level;
    int default_level;
    int want_lowest_enabled;
  };
  const Case cases[] = {
      {TraceLog, InfoLog, TraceLog}, {InfoLog, TraceLog, InfoLog}, {ErrorLog, InfoLog, ErrorLog},
      {NoneLog, InfoLog, NoneLog},   {9, InfoLog, NoneLog},        {-1, WarnLog, WarnLog},
  };
  for (const auto& c : cases) {
    Options options = MakeOptions(InfoLog);
    options.LogLevel = c.option_level;  // the creator is also handed unverified levels
    auto logger = Make(options, "base", c.default_level);
    ASSERT_NE(logger, nullptr);
    EXPECT_TRUE(logger->IsLevelEnabled(c.want_lowest_enabled)) << c.option_level;
    // Checking one level below proves want_lowest_enabled is the lowest enabled level; TraceLog
    // has no level beneath it.
    if (c.want_lowest_enabled > TraceLog) {
      EXPECT_FALSE(logger->IsLevelEnabled(c.want_lowest_enabled - 1)) << c.option_level;
    }
  }
}

TEST_F(LineLoggerTest, SwitchedOffLoggerWritesNothing) {
  auto logger = Make(MakeOptions(NoneLog));
  EXPECT_TRUE(logger->IsLevelEnabled(NoneLog));
  // At NoneLog nothing is written, not even fatal entries.
  EXPECT_FALSE(logger->IsLevelEnabled(FatalLog));
  logger->Errorf("e {}", 1);
  logger->Fatalf("still alive");  // filtered, so the process goes on
  logger->Log(NoneLog, SourceLocation::current(), "not a level of its own");
  // The log file is not even created, as no line was ever written.
  EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(LineLoggerTest, SetLogLevelRefusesOutOfRangeAndKeepsTheLevel) {
  auto logger = Make(MakeOptions(WarnLog));
  for (int level : {-1, 7}) {
    auto st = logger->SetLogLevel(level);
    ASSERT_FALSE(st.ok()) << level;
    EXPECT_EQ(st.error()->ErrorCode(), ErrCodeAPIInvalidConfig);
    // A refused level comes back as ErrCodeAPIInvalidConfig with the range message as its cause,
    // and WarnLog stays in force.
    EXPECT_EQ(st.error()->Detail(), "fail to verify log level");
    EXPECT_EQ(st.error()->Cause().Message(), "logLevel must be in [0, 6], now is " + std::to_string(level));
    EXPECT_TRUE(logger->IsLevelEnabled(WarnLog));
    EXPECT_FALSE(logger->IsLevelEnabled(InfoLog));
  }
  ASSERT_TRUE(logger->SetLogLevel(DebugLog).ok());
  logger->Tracef("dropped");
  logger->Debugf("kept");
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Fields(lines[0])[4], "kept");
}

TEST_F(LineLoggerTest, ExtraOutputsGetTheSameLines) {
  Options options = MakeOptions(InfoLog);
  options.OutputPaths = {tmp_ / "copy.log"};
  auto logger = Make(options);
  logger->Infof("one");
  logger->Warnf("two {}", 2);
  // The extra output gets byte for byte the same text as the rotating file.
  EXPECT_EQ(testing::ReadFile(tmp_ / "copy.log"), testing::ReadFile(LogFile()));
  EXPECT_EQ(LogLines().size(), 2u);
}

TEST_F(LineLoggerTest, UnopenableOutputFailsCreation) {
  Options options = MakeOptions(InfoLog);
  // stdout is accepted as an output name; the path inside a directory that does not exist makes
  // creation fail and is named in the error.
  options.OutputPaths = {"stdout", tmp_ / "missing/dir/copy.log"};
  auto logger = NewZapLogger("base", options, InfoLog);
  ASSERT_FALSE(logger.ok());
  EXPECT_EQ(logger.error()->ErrorCode(), ErrCodeAPIInvalidConfig);
  EXPECT_THAT(logger.error()->Error(), HasSubstr(tmp_ / "missing/dir/copy.log"));
}

TEST_F(LineLoggerTest, WriteFailuresGoToTheErrorOutput) {
  testing::WriteFile(tmp_ / "plain", "a file where a directory should be");
  Options options = MakeOptions(InfoLog);
  // The rotating path lies below a regular file, so creation still succeeds but the write fails
  // and is reported, with its own time stamp, on the error output.
  options.RotateOutputPath = tmp_ / "plain/app.log";
  auto logger = Make(options);
  logger->Infof("lost");
  const std::string errors = testing::ReadFile(tmp_ / "errors.log");
  EXPECT_THAT(errors, ::testing::ContainsRegex("^[0-9-]+ [0-9:.]+Z write error: .*plain"));
}

TEST(ZapLogDirTest, LogDirIsTheCleanedDirectoryOfTheFile) {
  struct Case {
    std::string file;
    std::string want;
  };
  // GetLogDir is the directory part of the path with a leading ./ and doubled slashes removed; a
  // file at the root gives / and a bare file name gives a dot.
  const Case cases[] = {
      {"./corvane/log/base/corvane.log", "corvane/log/base"},
      {"/var/log//x/y.log", "/var/log/x"},
      {"/y.log", "/"},
      {"y.log", "."},
  };
  for (const auto& c : cases) {
    auto logger = NewZapLogger("base", CreateDefaultLoggerOptions(c.file, InfoLog), InfoLog);
    ASSERT_TRUE(logger.ok());
    EXPECT_EQ(std::dynamic_pointer_cast<DirLogger>(*logger)->GetLogDir(), c.want) << c.file;
  }
}

TEST_F(LineLoggerTest, RotatedFilesCarryALocalTimeStamp) {
  // Thirteen hours from UTC, so a UTC stamp could not pass for a local one.
  ScopedTimeZone zone("XYZ-13");
  Options options = MakeOptions(InfoLog);
  // 300 entries of 4000 characters, about 1.2 MB, are expected to cross this limit exactly once,
  // leaving one rotated file beside app.log.
  options.RotationMaxSize = 1;
  auto logger = Make(options);
  const std::string before = FormatRotationTimestamp(std::chrono::system_clock::now(), true);
  const std::string chunk(4000, 'x');
  for (int i = 0; i < 300; ++i) logger->Infof("{}", chunk);  // about 1.2 MB
  const std::string after = FormatRotationTimestamp(std::chrono::system_clock::now(), true);

  std::vector<std::string> rotated;
  for (const auto& entry : fs::directory_iterator(fs::path(LogFile()).parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name != "app.log") rotated.push_back(name);
  }
  ASSERT_EQ(rotated.size(), 1u);
  ASSERT_THAT(rotated[0], ::testing::MatchesRegex("app-.{23}\\.log"));
  // The 23 characters after app- are the rotation stamp, compared as a string with stamps made
  // just before and after the writes in the same zone.
  const std::string stamp = rotated[0].substr(4, 23);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST_F(LineLoggerTest, ConcurrentWritersNeverSplitALine) {
  auto logger = Make(MakeOptions(InfoLog));
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // The jthreads join when this block ends, so all 4 × 200 = 800 entries are written before the
    // file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kLines; ++i) logger->Infof("thread {} line {} {}", t, i, std::string(100, 'a' + t));
      });
    }
  }
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // Every line matching the full pattern shows no entry was cut short or mixed with another.
  for (const auto& l : lines) ASSERT_THAT(l, kLine);
}

TEST_F(LineLoggerTest, FatalWritesItsLineAndEndsTheProcess) {
  auto logger = Make(MakeOptions(InfoLog));
  // EXPECT_EXIT runs the call in a child process that must exit with code 1; the line read
  // afterwards is the one that child wrote before exiting.
  EXPECT_EXIT(logger->Fatalf("cannot go on: {}", "disk gone"), ::testing::ExitedWithCode(1), "");
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Fields(lines[0])[1], "fatal");
  EXPECT_EQ(Fields(lines[0])[4], "cannot go on: disk gone");
}

}  // namespace
}  // namespace corvane::log
