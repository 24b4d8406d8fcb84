// What an operator reads when something is wrong: -once and the agent log name
// the real cause (connection refused, a refused token, a file not released,
// a release refused by its check), the client library's failure states give
// one WARN when they start and one INFO when they end, and the log suits
// journald (priority prefixes) or a log shipper (-log-format json). Flags the
// agent cannot use end it with status 2. Real processes on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "agent_e2e_fixture.h"

namespace corvane::agent_e2e {
namespace {

class AgentCausesTest : public AgentE2ETest {
 protected:
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args{"-config-addresses",          centre_->config_address(), "-discover-addresses",
                                  centre_->discovery_address(), "-config-token",           agent_token_,
                                  "-disable-event-report"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::optional<int> Run(std::vector<std::string> argv) {
    agent_process_.emplace(std::move(argv), agent_.RunDir(), agent_.OutDir());
    return agent_process_->Wait(kDeadline);
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// -once says per file and group what stopped it.
TEST_F(AgentCausesTest, OnceNamesTheTrueCause) {
  Settings("ns1", "app", {"a.txt", "checked.txt"});
  Publish("ns1", "app", "a.txt", "a\n");
  Publish("ns1", "app", "checked.txt", "refused\n");
  agent_.WriteSettings("config:\n  fileOptions:\n    \"ns1#app#checked.txt\":\n      checkCmd: \"false\"\n");
  StartCentre();
  struct Case {
    const char* name;
    std::string token;
    std::string files;
    std::string groups;
    std::vector<std::string> causes;
  };
  const Case cases[] = {
      {"a refused token",
       "not-the-token",
       "ns1#app#a.txt",
       "ns1#app",
       {"ns1#app#a.txt: unauthorized (401000): the centre refuses the token",
        "ns1#app: unauthorized (401000): the centre refuses the token"}},
      {"a file not released and one refused by its check",
       kToken,
       "ns1#app#a.txt,ns1#app#gone.txt,ns1#app#checked.txt",
       "nsx#none",
       {"ns1#app#gone.txt: not released on the centre", "ns1#app#checked.txt: refused by its check command",
        "nsx#none: not found on the centre"}},
  };
  for (const auto& c : cases) {
    agent_token_ = c.token;
    const auto status = Run(agent_.Command(Args({"-config-files", c.files, "-config-groups", c.groups, "-once"})));
    EXPECT_EQ(status, 1) << c.name;
    const std::string err = agent_process_->Stderr();
    for (const auto& cause : c.causes) EXPECT_NE(err.find(cause), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(agent_.Log().find(c.causes.front()), std::string::npos) << c.name;
  }
}

// With the centre down the log says so once, with the cause, and says when
// it is back; a listed file without a release is a warning.
TEST_F(AgentCausesTest, CentreDownIsOneWarningAndItsReturnOneInfo) {
  Settings("ns1", "app", {"a.txt"});
  Publish("ns1", "app", "a.txt", "a\n");
  const testing::DevCentreFlags flags = FlagsOnFixedPorts();
  StartAgentAt("127.0.0.1:" + std::to_string(flags.config_port), "127.0.0.1:" + std::to_string(flags.discovery_port),
               "ns1#app#a.txt,ns1#app#gone.txt", "");
  const std::string unreachable = "configuration centre unreachable, files are not kept in step until it is back: ";
  ASSERT_TRUE(testing::WaitFor([&] { return agent_.Log().find(unreachable) != std::string::npos; }, kDeadline))
      << agent_.Log();
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return agent_.Log().find("config file ns1#app#a.txt could not be fetched: centre unreachable: ") !=
               std::string::npos;
      },
      kDeadline))
      << agent_.Log();
  StartCentre(flags);
  EXPECT_TRUE(HasContent(Out("ns1", "app", "a.txt"), "a\n"));
  EXPECT_TRUE(testing::WaitFor(
      [&] { return agent_.Log().find("configuration centre reachable again") != std::string::npos; }, kDeadline));
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return agent_.Log().find("config file ns1#app#gone.txt is listed but not released on the centre") !=
               std::string::npos;
      },
      kDeadline))
      << agent_.Log();
  StopAgentAndCheckLogs();
  const std::string log = agent_.Log();
  EXPECT_EQ(Count(log, unreachable), 1) << log;
  EXPECT_NE(log.find("onnection refused", log.find(unreachable)), std::string::npos) << log;
  EXPECT_NE(log.find("\tWARN\t" + std::string("subscribe/file_mirrors.cc")), std::string::npos) << log;
}

// Under systemd (JOURNAL_STREAM naming standard output) each line carries its
// priority; -log-format json gives one object per line in the file.
TEST_F(AgentCausesTest, JournalPrefixesAndJsonLines) {
  Settings("ns1", "app", {"a.txt"});
  Publish("ns1", "app", "a.txt", "a\n");
  StartCentre();
  std::string command;
  for (const auto& arg :
       agent_.Command(Args({"-config-files", "ns1#app#a.txt,ns1#app#gone.txt", "-once", "-log-format", "json"}))) {
    command += " '" + arg + "'";
  }
  // The shell learns the device and inode of the standard output it hands on, as systemd would.
  const auto status = Run(
      {"/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) && export JOURNAL_STREAM && exec" + command});
  EXPECT_EQ(status, 1) << agent_process_->Stderr();

  std::istringstream out(agent_process_->Stdout());
  int info = 0, errors = 0;
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("<6>{", 0) == 0) ++info;
    if (line.rfind("<3>{", 0) == 0) ++errors;
  }
  EXPECT_GT(info, 0) << agent_process_->Stdout().substr(0, 3000);
  EXPECT_GT(errors, 0) << agent_process_->Stdout().substr(0, 3000);

  std::istringstream file(agent_.Log());
  int objects = 0;
  for (std::string line; std::getline(file, line);) {
    const auto object = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(object.is_object()) << line;
    EXPECT_TRUE(object.contains("time") && object.contains("level") && object.contains("msg")) << line;
    ++objects;
  }
  EXPECT_GT(objects, 3);
}

TEST_F(AgentCausesTest, FlagsTheAgentCannotUseEndItWithStatusTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"stray", "-once"}, "unexpected argument \"stray\""},
      {{"-once", "--", "-config-files", "x"}, "unexpected argument \"-config-files\""},
      {{"-log-level", "bogus"}, "invalid value \"bogus\" for flag -log-level"},
      {{"-log-format", "xml"}, "invalid value \"xml\" for flag -log-format"},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(Run(agent_.Command(args)), 2) << message;
    EXPECT_NE(agent_process_->Stderr().find(message), std::string::npos) << agent_process_->Stderr();
  }
  EXPECT_EQ(Run(agent_.Command({"-h"})), 0);
  EXPECT_NE(agent_process_->Stderr().find("Signals:"), std::string::npos) << agent_process_->Stderr();
}

}  // namespace
}  // namespace corvane::agent_e2e
