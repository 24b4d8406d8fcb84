#include "agent/logger/logger.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/test_support.h"

namespace corvane::agent::logger {
namespace {

Config FileOnly(std::string level) {
  return NewConfig(std::move(level), {[](Config& c) { c.LogPrintTag = false; }});
}

TEST(AgentLogger, DefaultsAndLogPath) {
  const Config c = NewConfig("DEBUG");
  EXPECT_EQ(c.BaseDirectoryName, "logs");
  EXPECT_EQ(c.DirectoryName, "info");
  EXPECT_EQ(c.FileName, "corvane-config-agent.log");
  EXPECT_EQ(c.LogFileMaxSize, 128);
  EXPECT_EQ(c.LogFileMaxBackups, 7);
  EXPECT_EQ(c.LogFileMaxAge, 1);
  EXPECT_TRUE(c.LogFileCompress);
  EXPECT_TRUE(c.LogPrintTag);
  EXPECT_EQ(c.LogLevel, "DEBUG");

  EXPECT_EQ(LogFilePath(c, "/opt/agent/bin/agent"), "/opt/agent/logs/corvane-config-agent.log");
  EXPECT_EQ(LogFilePath(c, ""), "logs/corvane-config-agent.log");
}

TEST(AgentLogger, LineFormat) {
  testing::TempDir dir;
  const std::string log = dir / "agent.log";
  InitLoggerAt(FileOnly(""), log);

  Infof("hello {} 100%", "world");
  ErrorfWithErr(std::nullopt, "no error here");
  ErrorfWithErr(Error("bad \"quote\"\nnext <line>"), "create file {} error:", "a.txt");
  Warnf("first line\nsecond line");

  const std::string text = testing::ReadFile(log);
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  const std::string caller = R"(agent/logger_test\.cc:\d+)";
  const std::regex expected(
      "^" + stamp + "\tINFO\t" + caller + "\thello world 100%\n" + stamp + "\tERROR\t" + caller + "\tno error here\n" +
      stamp + "\tERROR\t" + caller +
      "\tcreate file a\\.txt error:\t\\{\"error\": \"bad \\\\\"quote\\\\\"\\\\nnext <line>\"\\}\n" + stamp +
      "\tWARN\t" + caller + "\tfirst line\nsecond line\n$");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(AgentLogger, OnlyUpperCaseDebugOpensTheFileToDebugEntries) {
  for (const auto& [level, expect_debug] : {std::pair{"DEBUG", true}, {"debug", false}, {"", false}, {"INFO", false}}) {
    testing::TempDir dir;
    InitLoggerAt(FileOnly(level), dir / "agent.log");
    Debugf("debug entry");
    Infof("info entry");
    const std::string text = testing::ReadFile(dir / "agent.log");
    EXPECT_EQ(text.find("debug entry") != std::string::npos, expect_debug) << level;
    EXPECT_NE(text.find("info entry"), std::string::npos) << level;
  }
}

TEST(AgentLogger, StandardOutputCopyTakesEveryLevel) {
  testing::TempDir dir;
  InitLoggerAt(NewConfig(""), dir / "agent.log");
  ::testing::internal::CaptureStdout();
  Debugf("debug to console");
  Infof("info to both");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("\tDEBUG\t"), std::string::npos);
  EXPECT_NE(console.find("debug to console"), std::string::npos);
  EXPECT_NE(console.find("info to both"), std::string::npos);
  const std::string file = testing::ReadFile(dir / "agent.log");
  EXPECT_EQ(file.find("debug to console"), std::string::npos);
  EXPECT_NE(file.find("info to both"), std::string::npos);
}

}  // namespace
}  // namespace corvane::agent::logger
