/*
 * Checks how the agent builds its AgentConfig from its two sources. ParseCommandLine turns
 * arguments into either a config or an exit status with diagnostics. LoadSettingsFile turns a YAML
 * file into a config, an echo of the file with the token masked, and a problem text.
 * SortAgentConfig, ChooseToken and ResolvePaths combine the two configs, and FirstProblem
 * validates the result. The settings table test walks every entry of Settings() through its flag,
 * its key and its merge, so a new entry is checked without a new case here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <type_traits>
#include <variant>

#include "agent/args/converter.h"
#include "agent/args/input.h"
#include "agent/args/settings_table.h"
#include "agent/logger/logger.h"
#include "agent/model/host_port.h"
#include "agent/model/keys.h"
#include "support/test_support.h"

namespace corvane::agent::args {
namespace {

using model::AgentConfig;
using Strings = std::vector<std::string>;

// One table row: the arguments and the four fields expected after parsing. The name is streamed
// with every expectation so that a failing row can be found.
struct CommandLineCase {
  const char* name;
  Strings args;
  Strings discover;
  Strings config_addresses;
  Strings files;
  bool disable_event_report;
};

TEST(CommandLine, ParsesFlagsAndDerivesDiscoverAddresses) {
  const CommandLineCase cases[] = {
      {"derived from one address",
       {"-config-addresses", "10.0.0.5:8093"},
       {"10.0.0.5:8091"},
       {"10.0.0.5:8093"},
       {},
       false},
      {"bare host gets the port", {"-config-addresses=confhost"}, {"confhost:8091"}, {"confhost"}, {}, false},
      {"IPv6 keeps its brackets", {"-config-addresses=[::1]:8093"}, {"[::1]:8091"}, {"[::1]:8093"}, {}, false},
      {"explicit discover list stays",
       {"--config-addresses", "a:1,b:2", "-discover-addresses", "d:9"},
       {"d:9"},
       {"a:1", "b:2"},
       {},
       false},
      {"trailing comma keeps an empty element", {"-config-files", "n#g#f,"}, {}, {}, {"n#g#f", ""}, false},
      {"blank after comma is kept", {"-config-files", "n#g#f, m#g#f"}, {}, {}, {"n#g#f", " m#g#f"}, false},
      {"bool by name alone", {"-disable-event-report"}, {}, {}, {}, true},
      {"bool with explicit false", {"-disable-event-report=false"}, {}, {}, {}, false},
      {"parsing stops at a non-flag", {"-disable-event-report", "extra", "-config-files", "x"}, {}, {}, {}, true},
      {"parsing stops after --", {"--", "-config-files", "x"}, {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCommandLine("agent", c.args);
    // ASSERT rather than EXPECT, because every check below dereferences config; the diagnostics
    // are streamed to show why parsing refused.
    ASSERT_TRUE(parsed.config.has_value()) << c.name << ": " << parsed.diagnostics;
    EXPECT_EQ(parsed.config->DiscoverAddresses, c.discover) << c.name;
    EXPECT_EQ(parsed.config->ConfigAddresses, c.config_addresses) << c.name;
    EXPECT_EQ(parsed.config->ConfigFiles, c.files) << c.name;
    EXPECT_EQ(parsed.config->DisableEventReport, c.disable_event_report) << c.name;
  }
}

// An unknown flag, a missing value, a bad boolean or bad flag syntax ends with status 2, and -h or
// -help ends with status 0. In every case the diagnostics start with the specific line and then
// carry the full usage, which is checked here through two flag entries and their indented
// descriptions.
TEST(CommandLine, ErrorsAndHelpEndTheProcessWithTheirStatus) {
  struct Case {
    Strings args;
    int status;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-log-level"}, 2, "flag needs an argument: -log-level"},
      {{"-disable-event-report=maybe"}, 2, "invalid boolean value \"maybe\" for -disable-event-report: parse error"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-h"}, 0, "Usage of agent:"},
      {{"-help"}, 0, "Usage of agent:"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCommandLine("agent", c.args);
    EXPECT_FALSE(parsed.config.has_value());
    EXPECT_EQ(parsed.exit_status, c.status);
    // Only the first line is compared; everything after the first newline is the usage text, which
    // the two checks below search.
    EXPECT_EQ(parsed.diagnostics.substr(0, parsed.diagnostics.find('\n')), c.first_line);
    EXPECT_NE(parsed.diagnostics.find("  -config-files string\n    \tsubscribe to config files, separated by ','\n"),
              std::string::npos);
    EXPECT_NE(parsed.diagnostics.find("  -disable-event-report\n    \tdisable event report\n"), std::string::npos);
  }
}

// A level or format the logger does not know is a flag error; help tells
// each flag's format and default, the settings file, the signals and examples.
TEST(CommandLine, LogFlagsAreCheckedAndHelpTellsHowToRunTheAgent) {
  struct Case {
    Strings args;
    int status;
    std::string first_line;
  };
  // Level names are matched case-sensitively: "debug" is refused just like "bogus".
  const Case cases[] = {
      {{"-log-level", "bogus"}, 2, "invalid value \"bogus\" for flag -log-level: want DEBUG, INFO, WARN or ERROR"},
      {{"-log-level", "debug"}, 2, "invalid value \"debug\" for flag -log-level: want DEBUG, INFO, WARN or ERROR"},
      {{"-log-format", "xml"}, 2, "invalid value \"xml\" for flag -log-format: want text or json"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCommandLine("agent", c.args);
    EXPECT_FALSE(parsed.config.has_value());
    EXPECT_EQ(parsed.exit_status, c.status);
    EXPECT_EQ(parsed.diagnostics.substr(0, parsed.diagnostics.find('\n')), c.first_line);
  }
  // An empty level is accepted alongside the four names and stays empty after parsing rather than
  // being replaced.
  for (const char* level : {"DEBUG", "INFO", "WARN", "ERROR", ""}) {
    auto parsed = ParseCommandLine("agent", {"-log-level", level, "-log-format", "json"});
    ASSERT_TRUE(parsed.config.has_value()) << level << parsed.diagnostics;
    EXPECT_EQ(parsed.config->LogLevel, level);
    EXPECT_EQ(parsed.config->LogFormat, "json");
  }
  // A non-flag first argument stops parsing, so it and everything after it, including -once, comes
  // back in rest unparsed.
  auto stray = ParseCommandLine("agent", {"stray", "-once"});
  EXPECT_EQ(stray.rest, (Strings{"stray", "-once"}));

  // The path given with -config is named in help, with a note when the file does not exist. A -h
  // after other flags still gives status 0.
  const auto help = ParseCommandLine("/usr/bin/agent", {"-config", "/nowhere/agent.yaml", "-h"});
  EXPECT_EQ(help.exit_status, 0);
  for (const char* part : {"    \tformat: host:port[,host:port...], e.g. 10.0.0.5:8093;",
                           "    \tformat: namespace#group#file[,...]", "Settings file: /nowhere/agent.yaml (not found)",
                           "SIGHUP", "SIGTERM, SIGINT", "Examples:\n  agent -config-addresses"}) {
    EXPECT_NE(help.diagnostics.find(part), std::string::npos) << part << "\n" << help.diagnostics;
  }
}

// Each case starts from a config that passes and applies one change. FirstProblem gives nullopt
// when the config is valid, or else the text of the first rule that fails. A file key needs three
// non-empty '#' parts, so "a#b#c#d", "a##c" and "" fail; the empty key leaves two spaces in its
// message. A leading space is not trimmed, yet it still passes. Clearing ConfigFiles is valid once
// ConfigGroups holds a valid group key.
TEST(AgentConfig, ValidationReportsTheFirstProblem) {
  auto valid = [] {
    AgentConfig c;
    c.DiscoverAddresses = {"h:8091"};
    c.ConfigAddresses = {"h:8093"};
    c.ConfigFiles = {"ns#g#f"};
    return c;
  };
  struct Case {
    std::function<void(AgentConfig&)> change;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {[](AgentConfig&) {}, std::nullopt},
      {[](AgentConfig& c) { c.DiscoverAddresses.clear(); }, "DiscoverAddresses do not exist"},
      {[](AgentConfig& c) { c.ConfigAddresses.clear(); }, "ConfigAddresses do not exist"},
      {[](AgentConfig& c) { c.ConfigFiles.clear(); }, "ConfigGroups and ConfigFiles do not exist "},
      {[](AgentConfig& c) { c.ConfigFiles.push_back(""); }, "File subscribe:  invalid"},
      {[](AgentConfig& c) { c.ConfigFiles.push_back("a#b#c#d"); }, "File subscribe: a#b#c#d invalid"},
      {[](AgentConfig& c) { c.ConfigFiles.push_back("a##c"); }, "File subscribe: a##c invalid"},
      {[](AgentConfig& c) { c.ConfigFiles = {" ns#g#f"}; }, std::nullopt},
      {[](AgentConfig& c) { c.ConfigGroups = {"ns#g#x"}; }, "Group subscribe: ns#g#x invalid"},
      {[](AgentConfig& c) { c.ConfigGroups = {"ns#"}; }, "Group subscribe: ns# invalid"},
      {[](AgentConfig& c) {
         c.ConfigFiles.clear();
         c.ConfigGroups = {"ns#g"};
       },
       std::nullopt},
  };
  // valid() builds a fresh config for each case, so no change leaks into the next one.
  for (const auto& c : cases) {
    auto config = valid();
    c.change(config);
    EXPECT_EQ(config.FirstProblem(), c.problem);
  }
}

// String() prints each list space-separated inside brackets and prints a non-empty token as
// asterisks. An empty token prints as nothing after the colon, as the last check shows.
TEST(AgentConfig, TextFormMasksTheToken) {
  AgentConfig c;
  c.DiscoverAddresses = {"a:8091", "b:8091"};
  c.ConfigFiles = {"n#g#f"};
  c.Token = "s3cret";
  c.DisableEventReport = true;
  EXPECT_EQ(c.String(),
            "AgentConfig {\n"
            "  DiscoverAddresses: [a:8091 b:8091]\n"
            "  ConfigAddresses: []\n"
            "  ConfigGroups: []\n"
            "  ConfigFiles: [n#g#f]\n"
            "  Token: ******\n"
            "  DisableEventReport: true\n"
            "}\n");
  c.Token.clear();
  EXPECT_NE(c.String().find("  Token: \n"), std::string::npos);
}

// The command line set only -config-addresses and -config-token, so its DiscoverAddresses was
// derived. That derived list still beats the file's list. ConfigGroups, which the command line
// left empty, comes from the file, and so does DisableEventReport. LogLevel stays empty because
// neither source sets it. The log shows all three configs, yet neither token may appear in it.
TEST(Merge, CommandLineWinsFieldByFieldAndTheLogNeverShowsTheToken) {
  testing::TempDir dir;
  const std::string log = dir / "agent.log";
  logger::Logger agent_log(logger::NewConfig("", {[](logger::Config& c) { c.LogPrintTag = false; }}), log);

  auto cmd = ParseCommandLine("agent", {"-config-addresses", "10.0.0.5:8093", "-config-token", "cmd-token"});
  AgentConfig file;
  file.DiscoverAddresses = {"filehost:7000"};
  file.ConfigAddresses = {"filehost:8093"};
  file.ConfigGroups = {"ns#g"};
  file.Token = "file-token";
  file.DisableEventReport = true;

  // The logger passed in receives the cmdArgs, fileArgs and finalArgs texts that the loop below
  // looks for.
  auto merged = SortAgentConfig(agent_log, *cmd.config, file);
  EXPECT_EQ(merged.DiscoverAddresses, Strings{"10.0.0.5:8091"});  // derived on the command line, so it wins
  EXPECT_EQ(merged.ConfigAddresses, Strings{"10.0.0.5:8093"});
  EXPECT_EQ(merged.ConfigGroups, Strings{"ns#g"});
  EXPECT_EQ(merged.Token, "cmd-token");
  EXPECT_TRUE(merged.DisableEventReport);
  EXPECT_TRUE(merged.LogLevel.empty());

  const std::string text = testing::ReadFile(log);
  for (const char* marker :
       {"\tcmdArgs: AgentConfig {\n", "\tfileArgs: AgentConfig {\n", "\tfinalArgs: AgentConfig {\n"}) {
    EXPECT_NE(text.find(marker), std::string::npos) << marker;
  }
  EXPECT_EQ(text.find("cmd-token"), std::string::npos);
  EXPECT_EQ(text.find("file-token"), std::string::npos);
}

TEST(SettingsFile, ReadsMapsAndEchoesWithTheTokenMasked) {
  testing::TempDir dir;
  const std::string path = dir / "corvane-config-agent.yaml";
  const std::string text =
      "bootstrap:\n"
      "  serverConnector:\n"
      "    config:\n"
      "      addresses:\n"
      "        - 10.0.0.5:8093\n"
      "      token: \"abc123\"  # the centre's token\n"
      "  eventReporter:\n"
      "    disabled: true\n"
      "config:\n"
      "  groups: [\"ns#g\"]\n"
      "  files:\n"
      "    - ns#g#a.txt\n"
      "unknown: ignored\n";
  testing::WriteFile(path, text);

  auto settings = LoadSettingsFile(path);
  // The streamed *settings.problem is evaluated only when the expectation fails, which is exactly
  // when a problem is present.
  EXPECT_FALSE(settings.problem) << *settings.problem;
  EXPECT_EQ(settings.config.ConfigAddresses, Strings{"10.0.0.5:8093"});
  EXPECT_EQ(settings.config.DiscoverAddresses, Strings{"10.0.0.5:8091"});
  EXPECT_EQ(settings.config.Token, "abc123");
  EXPECT_TRUE(settings.config.DisableEventReport);
  EXPECT_EQ(settings.config.ConfigGroups, Strings{"ns#g"});
  EXPECT_EQ(settings.config.ConfigFiles, Strings{"ns#g#a.txt"});
  EXPECT_TRUE(settings.config.LogLevel.empty());
  ASSERT_TRUE(settings.echo);
  EXPECT_EQ(settings.echo->rfind("corvane agent config:\n", 0), 0u);
  EXPECT_NE(settings.echo->find("      token: ******\n"), std::string::npos);
  EXPECT_EQ(settings.echo->find("abc123"), std::string::npos);
}

// A missing file is not an error: it gives an empty config, no echo and no problem. A file that
// does not parse also gives an empty config, but with both an echo and a problem.
TEST(SettingsFile, MissingMalformedAndMistypedFiles) {
  testing::TempDir dir;
  auto missing = LoadSettingsFile(dir / "absent.yaml");
  EXPECT_EQ(missing.config, AgentConfig{});
  EXPECT_FALSE(missing.echo);
  EXPECT_FALSE(missing.problem);

  testing::WriteFile(dir / "bad.yaml", "bootstrap: [unclosed\n");
  auto malformed = LoadSettingsFile(dir / "bad.yaml");
  EXPECT_EQ(malformed.config, AgentConfig{});
  EXPECT_TRUE(malformed.echo);
  EXPECT_TRUE(malformed.problem);

  // One value of the wrong shape costs only that value.
  testing::WriteFile(dir / "mistyped.yaml",
                     "bootstrap:\n  serverConnector:\n    config:\n      addresses: notalist\n      token: t\n"
                     "config:\n  files: [\"n#g#f\"]\n");
  auto mistyped = LoadSettingsFile(dir / "mistyped.yaml");
  // Only the wrongly typed addresses value is dropped, and its dotted path is named in the
  // problem; token and files from the same file are still read.
  EXPECT_TRUE(mistyped.config.ConfigAddresses.empty());
  EXPECT_EQ(mistyped.config.ConfigFiles, Strings{"n#g#f"});
  EXPECT_EQ(mistyped.config.Token, "t");
  ASSERT_TRUE(mistyped.problem);
  EXPECT_NE(mistyped.problem->find("bootstrap.serverConnector.config.addresses"), std::string::npos);
}

// MaskTokenInText replaces the value after a token key in both block and flow style. With an empty
// token, the text comes back as it was, including a bare "token:" line and a "tokens:" key.
TEST(SettingsFile, TokenMaskCoversOtherSpellings) {
  EXPECT_EQ(MaskTokenInText("a:\n  token: xyz\n  other: 1", "xyz"), "a:\n  token: ******\n  other: 1");
  EXPECT_EQ(MaskTokenInText("config: {token: flowtok, addresses: []}", "flowtok"),
            "config: {token: ******, addresses: []}");
  EXPECT_EQ(MaskTokenInText("  token:\n  tokens: keep", ""), "  token:\n  tokens: keep");
}

}  // namespace
}  // namespace corvane::agent::args

namespace corvane::agent::args {
namespace {

// TLS settings come from a flow map under serverConnector.tls. fileOptions entries are keyed by
// either a file key or a group key. An unknown option inside an entry is reported with its dotted
// path, but the entry's known options are kept. FindFileOptions prefers the file's own entry over
// its group's entry and returns nullptr when neither exists.
TEST(SettingsFile, ReadsTlsAndLocalFileOptions) {
  testing::TempDir dir;
  testing::WriteFile(dir / "ops.yaml",
                     "bootstrap:\n  serverConnector:\n    config:\n      addresses: [\"h:1\"]\n"
                     "    tls: {caFile: /ca.pem, certFile: /c.pem, keyFile: /c.key, serverName: centre}\n"
                     "config:\n  files: [\"n#g#f\"]\n  fileOptions:\n"
                     "    \"n#g#f\": {mode: \"0640\", owner: www, group: web, checkCmd: \"test -s $1\"}\n"
                     "    \"n#g\": {mode: \"0600\", colour: blue}\n");
  auto settings = LoadSettingsFile(dir / "ops.yaml");
  EXPECT_EQ(settings.config.Tls, (model::TlsSettings{"/ca.pem", "/c.pem", "/c.key", "centre"}));
  ASSERT_EQ(settings.config.FileOptions.size(), 2u);
  EXPECT_EQ(settings.config.FileOptions.at("n#g#f"), (model::LocalFileOptions{"0640", "www", "web", "test -s $1"}));
  // An unknown option is reported; the known ones of the entry still count.
  EXPECT_EQ(settings.config.FileOptions.at("n#g").Mode, "0600");
  ASSERT_TRUE(settings.problem);
  EXPECT_NE(settings.problem->find("config.fileOptions.n#g.colour"), std::string::npos);

  // A file's own entry wins over its group's.
  const auto* own = model::FindFileOptions(settings.config.FileOptions, "n", "g", "f");
  const auto* group = model::FindFileOptions(settings.config.FileOptions, "n", "g", "other");
  ASSERT_TRUE(own && group);
  EXPECT_EQ(own->Mode, "0640");
  EXPECT_EQ(group->Mode, "0600");
  EXPECT_EQ(model::FindFileOptions(settings.config.FileOptions, "n", "h", "f"), nullptr);
}

// FirstProblem also checks local options and TLS files. A fileOptions key must be a file or group
// key. A mode must be octal and not too large; 17777 is refused. A cert file needs its key file,
// and a CA file must be readable. Messages are matched by substring, so each case pins only the
// distinctive part.
TEST(AgentConfig, RefusesBadLocalOptionsAndHalfAKeyPair) {
  AgentConfig base;
  base.DiscoverAddresses = {"h:8091"};
  base.ConfigAddresses = {"h:8093"};
  base.ConfigFiles = {"n#g#f"};
  struct Case {
    const char* name;
    std::function<void(AgentConfig&)> change;
    const char* problem;  // nullptr: valid
  };
  const std::vector<Case> cases = {
      {"group key", [](AgentConfig& c) { c.FileOptions["n#g"].Mode = "0644"; }, nullptr},
      {"bad key", [](AgentConfig& c) { c.FileOptions["n"].Mode = "0644"; }, "fileOptions: n is neither"},
      {"not octal", [](AgentConfig& c) { c.FileOptions["n#g#f"].Mode = "0948"; }, "mode 0948 is not an octal"},
      {"too large", [](AgentConfig& c) { c.FileOptions["n#g#f"].Mode = "17777"; }, "mode 17777"},
      {"cert without key", [](AgentConfig& c) { c.Tls.CertFile = "/c.pem"; }, "must be given together"},
      {"unreadable CA", [](AgentConfig& c) { c.Tls.CaFile = "/nonexistent/ca.pem"; }, "cannot be read"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AgentConfig config = base;
    tc.change(config);
    const auto problem = config.FirstProblem();
    if (tc.problem == nullptr) {
      EXPECT_FALSE(problem) << *problem;
    } else {
      ASSERT_TRUE(problem);
      EXPECT_NE(problem->find(tc.problem), std::string::npos) << *problem;
    }
  }
}

// -version ends with status 0 and writes to output rather than diagnostics, starting with the
// program name and a revision. -once and a TLS flag parse into the config.
TEST(CommandLine, VersionPrintsTheRevisionAndOnceIsKept) {
  auto version = ParseCommandLine("agent", {"-version"});
  EXPECT_FALSE(version.config);
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.output.rfind("corvane-config-agent ", 0), 0u) << version.output;
  EXPECT_NE(version.output.find("(revision "), std::string::npos);

  auto once = ParseCommandLine("agent", {"-once", "-tls-ca-file", "/ca.pem", "-config-addresses", "h:1"});
  ASSERT_TRUE(once.config);
  EXPECT_TRUE(once.config->Once);
  EXPECT_EQ(once.config->Tls.CaFile, "/ca.pem");
}

}  // namespace
}  // namespace corvane::agent::args

namespace corvane::agent::model {
namespace {

// Parse accepts a host with or without a port, a bracketed IPv6 address with or without a port,
// and a bare IPv6 address, which is read whole as the host with no port. WithPort(8091).Text()
// puts the brackets back for an IPv6 host, so "::1" prints as "[::1]:8091". Parse refuses empty
// input, an unclosed bracket, text after ']', a port such as 99999, an empty port and an empty
// host.
TEST(HostPort, ParsesAndPrintsEveryAddressForm) {
  struct Case {
    const char* text;
    std::optional<HostPort> parsed;
    const char* printed;  // of the parsed form with port 8091
  };
  const Case cases[] = {
      {"10.0.0.5:8093", HostPort{"10.0.0.5", 8093}, "10.0.0.5:8091"},
      {"centre", HostPort{"centre", std::nullopt}, "centre:8091"},
      {"[::1]:8093", HostPort{"::1", 8093}, "[::1]:8091"},
      {"[fe80::1]", HostPort{"fe80::1", std::nullopt}, "[fe80::1]:8091"},
      {"::1", HostPort{"::1", std::nullopt}, "[::1]:8091"},
      {"", std::nullopt, ""},
      {"[::1", std::nullopt, ""},
      {"[::1]x", std::nullopt, ""},
      {"host:99999", std::nullopt, ""},
      {"host:", std::nullopt, ""},
      {":8093", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = HostPort::Parse(c.text);
    EXPECT_EQ(parsed, c.parsed);
    if (parsed) {
      EXPECT_EQ(parsed->WithPort(8091).Text(), c.printed);
    }
  }
  // Text() on the parsed value keeps both its own port and the brackets.
  EXPECT_EQ(HostPort::Parse("[::1]:8093")->Text(), "[::1]:8093");
}

// A file key splits on '#' into exactly three non-empty parts and a group key into exactly two. A
// '/' inside the file part is kept. Text() joins the parts back, and Of() drops the file part to
// give the group key.
TEST(Keys, SplitAndJoinNamespaceGroupAndFile) {
  EXPECT_EQ(FileKey::Parse("ns#app#a.yaml"), (FileKey{"ns", "app", "a.yaml"}));
  EXPECT_EQ(FileKey::Parse("ns#app#conf/a.yaml")->Text(), "ns#app#conf/a.yaml");
  EXPECT_EQ(FileKey::Parse("ns#app#a.yaml")->Of(), (GroupKey{"ns", "app"}));
  EXPECT_EQ(GroupKey::Parse("ns#app"), (GroupKey{"ns", "app"}));
  for (const char* bad : {"ns#app", "ns#app#a#b", "ns##a", "#app#a", "ns#app#", ""}) {
    EXPECT_FALSE(FileKey::Parse(bad)) << bad;
  }
  for (const char* bad : {"ns", "ns#app#a", "ns#", "#app"}) EXPECT_FALSE(GroupKey::Parse(bad)) << bad;
}

}  // namespace
}  // namespace corvane::agent::model

namespace corvane::agent::args {
namespace {

// The secret is written in every form YAML has for a value; neither it nor a
// line of it may reach the echo. A file that does not parse shows no text at
// all, only where it broke.
TEST(SettingsFile, TheEchoNeverShowsTheTokenInAnyYamlForm) {
  const std::string head = "bootstrap:\n  serverConnector:\n    config:\n      addresses: [\"h:1\"]\n";
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // Each value spreads the secret over two words or two lines, so masking only one word or one
  // line of it would leave "sekret" in the echo. In the anchored case the secret sits under
  // another key, x, and must be hidden there too. The last two cases do not parse.
  const std::vector<Case> cases = {
      {"plain", head + "      token: sekretA sekretB\nconfig: {files: [a#b#c]}\n", true},
      {"double quoted over two lines", head + "      token: \"sekretA\n        sekretB\"\nconfig: {}\n", true},
      {"folded", head + "      token: >-\n        sekretA\n        sekretB\n    other: 1\n", true},
      {"literal, last in the file", head + "      token: |\n        sekretA\n        sekretB\n", true},
      {"flow map over lines", "bootstrap: {serverConnector: {config: {token: sekretA\n  sekretB, addresses: []}}}\n",
       true},
      {"anchored elsewhere", "x: &t sekretA sekretB\n" + head + "      token: *t\n", true},
      {"a list where text belongs", head + "      token:\n        - sekretA\n        - sekretB\n", true},
      {"flow map missing its brace", "bootstrap: {serverConnector: {config: {token: sekretA sekretB\n", false},
      {"bad indentation after the token", head + "      token: sekretA sekretB\n     bad: [\n", false},
  };
  testing::TempDir dir;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::WriteFile(dir / "s.yaml", tc.text);
    const auto settings = LoadSettingsFile(dir / "s.yaml");
    ASSERT_TRUE(settings.echo);
    EXPECT_EQ(settings.echo->find("sekret"), std::string::npos) << *settings.echo;
    // Only a file that fails to parse may report "not valid YAML"; a file that parses can still
    // report other problems, such as a list where text belongs.
    EXPECT_EQ(settings.problem.has_value() && settings.problem->find("not valid YAML") != std::string::npos,
              !tc.parses);
    if (tc.parses) {
      EXPECT_NE(settings.echo->find("serverConnector"), std::string::npos) << *settings.echo;
    } else {
      // For a file that does not parse, the echo gives only the line where it broke and none of
      // the file's text, not even the bootstrap key.
      EXPECT_NE(settings.echo->find("(not valid YAML at line "), std::string::npos) << *settings.echo;
      EXPECT_EQ(settings.echo->find("bootstrap"), std::string::npos) << *settings.echo;
    }
  }
}

// ChooseToken takes the first source that gives a token: the command-line token, the command-line
// token file, the environment value, the settings token, then the settings tokenFile. An empty
// environment string counts as nullptr. A token file's surrounding blanks and newline are trimmed,
// so "  from-settings-file \n" gives "from-settings-file".
TEST(Token, TheFirstSourceThatGivesOneWins) {
  testing::TempDir dir;
  testing::WriteFile(dir / "cmd.token", "from-cmd-file\n");
  testing::WriteFile(dir / "settings.token", "  from-settings-file \n");
  AgentConfig cmd_token, cmd_file, none, settings_token, settings_file;
  cmd_token.Token = "from-cmd";
  cmd_file.TokenFile = dir / "cmd.token";
  settings_token.Token = "from-settings";
  settings_file.TokenFile = dir / "settings.token";
  AgentConfig settings_both = settings_token;
  settings_both.TokenFile = settings_file.TokenFile;
  struct Case {
    const char* name;
    // References bind each row to the named configs above, which live for the whole test.
    const AgentConfig& cmd;
    const AgentConfig& file;
    const char* env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"flag over everything", cmd_token, settings_both, "from-env", "from-cmd"},
      {"file flag over the environment", cmd_file, settings_both, "from-env", "from-cmd-file"},
      {"environment over the settings", none, settings_both, "from-env", "from-env"},
      {"an empty environment variable counts as unset", none, settings_file, "", "from-settings-file"},
      {"settings token over settings tokenFile", none, settings_both, nullptr, "from-settings"},
      {"settings tokenFile", none, settings_file, nullptr, "from-settings-file"},
      {"none at all", none, none, nullptr, ""},
  };
  logger::Logger log;  // standard output
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AgentConfig merged;
    ChooseToken(log, tc.cmd, tc.file, tc.env, merged);
    EXPECT_EQ(merged.Token, tc.want);
    // Every token file read in these cases exists and holds one token, so no case may leave a
    // problem that names a token file.
    EXPECT_FALSE(merged.FirstProblem() && merged.FirstProblem()->find("token file") != std::string::npos);
  }

  // A token file that cannot serve is refused by validation, naming the file.
  testing::WriteFile(dir / "empty.token", " \n");
  testing::WriteFile(dir / "two.token", "a\nb\n");
  // An absent file, a file of blanks and a file of two lines each leave Token empty. The failure
  // surfaces through FirstProblem on the merged config, with a message that starts with "token
  // file", the path and a colon. The rest of the merged config is valid, so this is the first
  // problem reported.
  for (const std::string name : {"absent.token", "empty.token", "two.token"}) {
    SCOPED_TRACE(name);
    AgentConfig cmd;
    cmd.TokenFile = dir / name;
    AgentConfig merged;
    merged.DiscoverAddresses = merged.ConfigAddresses = {"h:1"};
    merged.ConfigFiles = {"a#b#c"};
    ChooseToken(log, cmd, none, nullptr, merged);
    EXPECT_TRUE(merged.Token.empty());
    ASSERT_TRUE(merged.FirstProblem());
    EXPECT_EQ(merged.FirstProblem()->rfind("token file " + cmd.TokenFile + ": ", 0), 0u) << *merged.FirstProblem();
  }
}

// requireTls sits under serverConnector and tokenFile under its config. Under policy, a list of
// post commands sets PostCommands to kListed and keeps the list. An unreadable postCommands value
// such as "some" reports a problem and leaves kNone.
TEST(SettingsFile, ReadsPolicyTokenFileAndRequireTls) {
  testing::TempDir dir;
  testing::WriteFile(dir / "p.yaml",
                     "bootstrap:\n  serverConnector:\n    requireTls: true\n    config:\n      tokenFile: /run/t\n"
                     "policy:\n  allowedPaths: [/etc/app]\n  postCommands: [\"systemctl reload app\"]\n");
  auto read = LoadSettingsFile(dir / "p.yaml");
  EXPECT_FALSE(read.problem) << *read.problem;
  EXPECT_TRUE(read.config.RequireTls);
  EXPECT_EQ(read.config.TokenFile, "/run/t");
  EXPECT_EQ(read.config.Policy.AllowedPaths, Strings{"/etc/app"});
  EXPECT_EQ(read.config.Policy.PostCommands, model::LocalPolicy::Commands::kListed);
  EXPECT_EQ(read.config.Policy.AllowedPostCommands, Strings{"systemctl reload app"});

  // A policy that cannot be read allows no command rather than every one.
  testing::WriteFile(dir / "bad.yaml", "policy:\n  postCommands: some\n");
  auto bad = LoadSettingsFile(dir / "bad.yaml");
  EXPECT_TRUE(bad.problem);
  EXPECT_EQ(bad.config.Policy.PostCommands, model::LocalPolicy::Commands::kNone);
}

}  // namespace
}  // namespace corvane::agent::args

namespace corvane::agent::args {
namespace {

// The YAML document that sets only `key` (a dotted path) to `value`.
std::string DocumentWith(const std::string& key, const std::string& value) {
  std::string text;
  std::string indent;
  std::size_t start = 0;
  // Each dotted segment becomes a key two spaces deeper than the one before, and only the last
  // segment gets the value; for example, "a.b" with "1" gives "a:\n  b: 1\n". A key without dots
  // gives a single line.
  while (true) {
    const auto dot = key.find('.', start);
    text += indent + key.substr(start, dot == std::string::npos ? std::string::npos : dot - start) + ":";
    if (dot == std::string::npos) break;
    text += "\n";
    indent += "  ";
    start = dot + 1;
  }
  return text + " " + value + "\n";
}

// Every entry of the settings table: its flag and its key both reach its
// member, and the merge gives the precedence the entry declares.
TEST(SettingsTable, EveryFlagAndKeyReachesItsMemberAndMergesAsDeclared) {
  testing::TempDir dir;
  const std::string log = dir / "agent.log";
  logger::Logger agent_log(logger::NewConfig("", {}), log);
  // A name already in these sets makes insert return false, which flags an entry declared twice.
  std::set<std::string> flags, keys;
  for (const auto& setting : Settings()) {
    const std::string name = setting.flag != nullptr ? setting.flag : setting.key;
    SCOPED_TRACE(name);
    EXPECT_TRUE(setting.flag != nullptr || setting.key != nullptr);
    if (setting.flag != nullptr) {
      EXPECT_TRUE(flags.insert(setting.flag).second) << "flag declared twice";
    }
    if (setting.key != nullptr) {
      EXPECT_TRUE(keys.insert(setting.key).second) << "key declared twice";
    }
    // T is the member's type, found by applying the entry's accessor to a default config. Each
    // branch picks a flag text and a key text that parse to a known value of that type.
    std::visit(
        [&](const auto& field) {
          using T = std::decay_t<decltype(field.Of(AgentConfig{}))>;
          // What the flag and the key each set, as text and as the member's value.
          std::string flag_text, key_text;
          T from_flag{}, from_key{};
          if constexpr (std::is_same_v<T, std::string>) {
            flag_text = setting.check != nullptr && !setting.check("json") ? "json"
                        : setting.check != nullptr                         ? "WARN"
                                                                           : "/flag/" + name;
            key_text = "/key/" + name;
            from_flag = flag_text;
            from_key = key_text;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            flag_text = "f#1,f#2";
            key_text = "[k#1]";
            from_flag = {"f#1", "f#2"};
            from_key = {"k#1"};
          } else if constexpr (std::is_same_v<T, bool>) {
            // A bool flag is given by name alone, so flag_text stays empty and from_flag is set
            // directly.
            key_text = "true";
            from_flag = from_key = true;
          } else if constexpr (std::is_same_v<T, model::LocalFileOptionsMap>) {
            // Map and policy members get only a key text here; from_flag keeps its default value.
            key_text = "{\"n#g\": {mode: \"0640\"}}";
            from_key["n#g"].Mode = "0640";
          } else {
            key_text = "{postCommands: none}";
            from_key.PostCommands = model::LocalPolicy::Commands::kNone;
          }

          AgentConfig cmd;
          if (setting.flag != nullptr) {
            Strings args = {"-" + std::string(setting.flag)};
            // An empty flag_text, as for bools, sends the flag without a value argument.
            if (!flag_text.empty()) args.push_back(flag_text);
            auto parsed = ParseCommandLine("agent", args);
            ASSERT_TRUE(parsed.config) << parsed.diagnostics;
            cmd = *parsed.config;
            EXPECT_EQ(field.Of(cmd), from_flag);
          }
          AgentConfig file;
          if (setting.key != nullptr) {
            // The settings file is rewritten for each entry with only that entry's key set.
            testing::WriteFile(dir / "s.yaml", DocumentWith(setting.key, key_text));
            auto read = LoadSettingsFile(dir / "s.yaml");
            EXPECT_FALSE(read.problem) << *read.problem;
            file = read.config;
            EXPECT_EQ(field.Of(file), from_key);
          }
          if (setting.merge == Merge::kToken) return;  // its own order: Token.TheFirstSourceThatGivesOneWins

          const AgentConfig empty;
          // Three merges are run: both sources set, only the file set, and neither set. Each
          // result is read back through this entry's member alone.
          const auto both = field.Of(SortAgentConfig(agent_log, cmd, file));
          const auto file_alone = field.Of(SortAgentConfig(agent_log, empty, file));
          const auto neither = field.Of(SortAgentConfig(agent_log, empty, empty));
          switch (setting.merge) {
            case Merge::kFlagWins:
            case Merge::kTlsSet:
              EXPECT_EQ(both, from_flag);
              EXPECT_EQ(file_alone, from_key);
              break;
            case Merge::kFlagWinsThenDefault:
              EXPECT_EQ(both, from_flag);
              EXPECT_EQ(file_alone, from_key);
              // With neither source set, a string member falls back to DefaultOf(setting), which
              // must not be empty.
              if constexpr (std::is_same_v<T, std::string>) {
                EXPECT_EQ(neither, DefaultOf(setting));
                EXPECT_FALSE(neither.empty());
              }
              break;
            // A kFlagOnly entry must have no key and a kFileOnly entry no flag, so the table
            // cannot declare a name that its merge would ignore.
            case Merge::kFlagOnly:
              EXPECT_EQ(both, from_flag);
              EXPECT_EQ(setting.key, nullptr);
              break;
            case Merge::kFileOnly:
              EXPECT_EQ(both, from_key);
              EXPECT_EQ(setting.flag, nullptr);
              break;
            case Merge::kToken:
              break;
          }
        },
        setting.member);
  }
}

// The directories: a flag wins, else the settings file's key, else the
// default derivation that -h shows.
TEST(SettingsTable, DirectoriesComeFromTheFlagTheFileOrTheDefault) {
  testing::TempDir dir;
  testing::WriteFile(dir / "s.yaml", "agent:\n  dataDir: /var/lib/x\n  logDir: /var/log/x\n");
  const auto file = LoadSettingsFile(dir / "s.yaml").config;

  // Only -data-dir is given, so LogDir stays empty after parsing, and ResolvePaths takes it from
  // the file's agent.logDir while keeping the flag's DataDir.
  auto given = ParseCommandLine("agent", {"-data-dir", "/srv/data"});
  ASSERT_TRUE(given.config);
  EXPECT_TRUE(given.config->LogDir.empty());  // left for the file to give
  ResolvePaths(*given.config, file);
  EXPECT_EQ(given.config->DataDir, "/srv/data");
  EXPECT_EQ(given.config->LogDir, "/var/log/x");

  // With no flag and an empty settings config, both directories come from DefaultDataDir() and
  // DefaultLogDir().
  auto defaults = ParseCommandLine("agent", {});
  ASSERT_TRUE(defaults.config);
  ResolvePaths(*defaults.config, AgentConfig{});
  EXPECT_EQ(defaults.config->DataDir, DefaultDataDir());
  EXPECT_EQ(defaults.config->LogDir, DefaultLogDir());

  // The -data-dir description in help quotes DefaultDataDir() as its default.
  const auto help = ParseCommandLine("agent", {"-h"});
  EXPECT_NE(help.diagnostics.find("data directory: snapshots, staging files and the lock file (default \"" +
                                  DefaultDataDir() + "\")"),
            std::string::npos)
      << help.diagnostics;
}

}  // namespace
}  // namespace corvane::agent::args
