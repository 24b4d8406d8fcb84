/*
 * Tests the agent's logger by writing entries and reading back the log file, standard output, or
 * both. Each logger is built from a Config that NewConfig fills with defaults, and test code can
 * adjust that Config through callbacks. LogPrintTag switches the copy on standard output, and
 * JournalPrefix and LogFormat change how entries look. A default-constructed Logger writes only to
 * standard output. The tests pin down the plain line layout, the JSON layout, and the caller's
 * file and line. They also check which level is let through to each target.
 */
#include "agent/logger/logger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>
#include <vector>

#include "support/test_support.h"

namespace corvane::agent::logger {
namespace {

// Turning LogPrintTag off keeps entries off standard output, so a test can read the whole log from
// the file alone.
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

  // The log path hangs off the parent of the executable's directory: "/opt/agent/bin/agent" gives
  // "/opt/agent" plus BaseDirectoryName and FileName. DirectoryName plays no part in it. With no
  // executable path, the result stays relative.
  EXPECT_EQ(LogFilePath(c, "/opt/agent/bin/agent"), "/opt/agent/logs/corvane-config-agent.log");
  EXPECT_EQ(LogFilePath(c, ""), "logs/corvane-config-agent.log");
}

TEST(AgentLogger, LineFormat) {
  testing::TempDir dir;
  const std::string log = dir / "agent.log";
  Logger log_to(FileOnly(""), log);

  // Arguments are formatted with "{}" placeholders, so a literal "100%" passes through untouched.
  log_to.Infof("hello {} 100%", "world");
  // With no error, the line ends at the message and carries no JSON suffix.
  log_to.ErrorfWithErr(std::nullopt, "no error here");
  // The error follows a tab as a one-key JSON object: its quotes and newline are escaped, while
  // '<' and '>' stay as they are.
  log_to.ErrorfWithErr(Error("bad \"quote\"\nnext <line>"), "create file {} error:", "a.txt");
  // In the plain format a newline in the message is written as is, so the entry spans two lines of
  // the file.
  log_to.Warnf("first line\nsecond line");

  const std::string text = testing::ReadFile(log);
  // The plain time stamp has millisecond precision and no zone, unlike the JSON "time" field.
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  // The caller is the call site in this test file, given as a path relative to the tests
  // directory, plus its line.
  const std::string caller = R"(agent/logger_test\.cc:\d+)";
  const std::regex expected(
      "^" + stamp + "\tINFO\t" + caller + "\thello world 100%\n" + stamp + "\tERROR\t" + caller + "\tno error here\n" +
      stamp + "\tERROR\t" + caller +
      "\tcreate file a\\.txt error:\t\\{\"error\": \"bad \\\\\"quote\\\\\"\\\\nnext <line>\"\\}\n" + stamp +
      "\tWARN\t" + caller + "\tfirst line\nsecond line\n$");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(AgentLogger, OnlyUpperCaseDebugOpensTheFileToDebugEntries) {
  // Only the exact string "DEBUG" lets debug entries into the file. Lower case, empty and "INFO"
  // all keep them out, while info entries are written in every case.
  for (const auto& [level, expect_debug] : {std::pair{"DEBUG", true}, {"debug", false}, {"", false}, {"INFO", false}}) {
    testing::TempDir dir;
    Logger log(FileOnly(level), dir / "agent.log");
    log.Debugf("debug entry");
    log.Infof("info entry");
    const std::string text = testing::ReadFile(dir / "agent.log");
    EXPECT_EQ(text.find("debug entry") != std::string::npos, expect_debug) << level;
    EXPECT_NE(text.find("info entry"), std::string::npos) << level;
  }
}

TEST(AgentLogger, StandardOutputCopyTakesEveryLevel) {
  testing::TempDir dir;
  // NewConfig leaves LogPrintTag on, so entries are copied to standard output as well.
  Logger log(NewConfig(""), dir / "agent.log");
  ::testing::internal::CaptureStdout();
  log.Debugf("debug to console");
  log.Infof("info to both");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("\tDEBUG\t"), std::string::npos);
  EXPECT_NE(console.find("debug to console"), std::string::npos);
  EXPECT_NE(console.find("info to both"), std::string::npos);
  const std::string file = testing::ReadFile(dir / "agent.log");
  // With no level given, the file drops debug entries even though standard output shows them.
  EXPECT_EQ(file.find("debug to console"), std::string::npos);
  EXPECT_NE(file.find("info to both"), std::string::npos);
}

// getline drops the empty piece after the final newline, so the result holds one element per entry
// for single-line entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Under systemd the copy on standard output carries each entry's syslog
// priority and stays one line; the file keeps the plain format.
TEST(AgentLogger, JournalCopyCarriesPriorityAndFoldsMessages) {
  testing::TempDir dir;
  Logger log(NewConfig("", {[](Config& c) { c.JournalPrefix = true; }}), dir / "agent.log");
  ::testing::internal::CaptureStdout();
  log.Debugf("a debug entry");
  // "{{" and "}}" format to literal braces. On standard output each newline, together with the
  // indentation after it, folds into one space.
  log.Infof("AgentConfig {{\n  Token: ******\n}}");
  log.Warnf("a warning");
  log.ErrorfWithErr(Error("boom"), "an error");
  const auto console = Lines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(console.size(), 4u);
  // These prefixes are the syslog priorities of debug, info, warning and error.
  const std::pair<const char*, const char*> expected[] = {
      {"<7>", "\tDEBUG\t"}, {"<6>", "\tAgentConfig { Token: ****** }"}, {"<4>", "\tWARN\t"}, {"<3>", "\tERROR\t"}};
  for (std::size_t i = 0; i < console.size(); ++i) {
    // rfind with a start position of 0 matches only at the front, so the priority must open the
    // line.
    EXPECT_EQ(console[i].rfind(expected[i].first, 0), 0u) << console[i];
    EXPECT_NE(console[i].find(expected[i].second), std::string::npos) << console[i];
  }
  const std::string file = testing::ReadFile(dir / "agent.log");
  // No '<' anywhere in the file shows that the priority prefix goes only to standard output.
  EXPECT_EQ(file.find('<'), std::string::npos) << file;
  EXPECT_NE(file.find("AgentConfig {\n  Token: ******\n}"), std::string::npos) << file;
}

TEST(AgentLogger, JsonFormatWritesOneObjectPerLineWithAZonedTime) {
  testing::TempDir dir;
  Logger log(NewConfig("", {[](Config& c) {
                         c.LogFormat = "json";
                         c.LogPrintTag = false;
                       }}),
             dir / "agent.log");
  log.Infof("two\nlines with \"quotes\"");
  log.ErrorfWithErr(Error("bad <thing>"), "failed");
  const auto lines = Lines(testing::ReadFile(dir / "agent.log"));
  ASSERT_EQ(lines.size(), 2u);
  const auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["level"], "INFO");
  // The message keeps its raw newline and quotes inside the JSON string, so the object still fits
  // on one line of the file.
  EXPECT_EQ(first["msg"], "two\nlines with \"quotes\"");
  EXPECT_TRUE(std::regex_match(first["caller"].get<std::string>(), std::regex(R"(agent/logger_test\.cc:\d+)")));
  EXPECT_TRUE(std::regex_match(first["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
      << first["time"];
  // The "error" key appears only for entries logged with an error.
  EXPECT_FALSE(first.contains("error"));
  const auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["level"], "ERROR");
  EXPECT_EQ(second["error"], "bad <thing>");
}

// A level asked for applies to both targets; without one, standard output
// keeps every level (covered above).
TEST(AgentLogger, AnExplicitLevelAppliesToStandardOutputToo) {
  testing::TempDir dir;
  // Asking for "WARN" filters info entries from standard output as well as from the file.
  Logger log(NewConfig("WARN"), dir / "agent.log");
  ::testing::internal::CaptureStdout();
  log.Infof("info entry");
  log.Warnf("warn entry");
  log.Errorf("error entry");
  const std::string console = ::testing::internal::GetCapturedStdout();
  const std::string file = testing::ReadFile(dir / "agent.log");
  for (const std::string& text : {console, file}) {
    EXPECT_EQ(text.find("info entry"), std::string::npos) << text;
    EXPECT_NE(text.find("warn entry"), std::string::npos) << text;
    EXPECT_NE(text.find("error entry"), std::string::npos) << text;
  }
}

// Loggers are plain objects: two in one process each write their own file at
// their own level, and a line names the line of the call that wrote it.
TEST(AgentLogger, TwoLoggersWriteTheirOwnFiles) {
  testing::TempDir dir;
  Logger first(FileOnly(""), dir / "first.log");
  Logger second(FileOnly("WARN"), dir / "second.log");
  first.Infof("to the first {}", 1);
  // The next statement's line is recorded so that the caller field can be checked against the
  // exact call site.
  const int call_line = __LINE__ + 1;
  second.Warnf("to the second {}", 2);
  second.Infof("below the second's level");
  const std::string one = testing::ReadFile(dir / "first.log");
  const std::string two = testing::ReadFile(dir / "second.log");
  EXPECT_NE(one.find("\tINFO\t"), std::string::npos) << one;
  EXPECT_NE(one.find("to the first 1\n"), std::string::npos) << one;
  // Neither logger's entries reach the other's file.
  EXPECT_EQ(one.find("second"), std::string::npos) << one;
  EXPECT_NE(two.find(fmt::format("\tWARN\tagent/logger_test.cc:{}\tto the second 2\n", call_line)), std::string::npos)
      << two;
  EXPECT_EQ(two.find("first"), std::string::npos) << two;
  EXPECT_EQ(two.find("below"), std::string::npos) << two;
}

// Before the settings name a file, the entry routine logs to standard output
// alone, at every level, as plain text.
TEST(AgentLogger, WithoutSettingsEveryLevelGoesToStandardOutput) {
  // A default-constructed Logger has no file and lets debug entries through.
  Logger log;
  EXPECT_TRUE(log.Enabled(Level::kDebug));
  ::testing::internal::CaptureStdout();
  log.Debugf("early {}", "debug");
  log.ErrorfWithErr(Error("why"), "early error");
  const auto console = Lines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(console.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      console[0],
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\tDEBUG\tagent/logger_test\.cc:\d+\tearly debug)")))
      << console[0];
  EXPECT_NE(console[1].find("\tERROR\t"), std::string::npos) << console[1];
  // Without settings, an error is still appended as a tab and the JSON object.
  EXPECT_NE(console[1].find("\tearly error\t{\"error\": \"why\"}"), std::string::npos) << console[1];
}

}  // namespace
}  // namespace corvane::agent::logger
