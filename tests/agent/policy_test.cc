/*
 * Checks the local policy rules that decide whether a config file may be released or deleted at a
 * path, and which command may run after a release. CheckRelease and CheckDelete return an empty
 * optional to allow. Otherwise they return a refusal text, which the tests expect to start with
 * the name of the policy field that refused. The path tests build real directories and symbolic
 * links in a temporary directory, so the verdict must follow where a path leads rather than how it
 * is spelled. Gate wraps a policy for one owner and counts that owner's refusals.
 */
#include "agent/policy/policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace corvane::agent::policy {
namespace {

namespace fs = std::filesystem;
using Commands = model::LocalPolicy::Commands;

// Each case goes through both CheckRelease and CheckDelete, and the release is given an empty
// command, so any refusal here can only come from AllowedPaths.
TEST(LocalPolicy, PathsAreComparedAfterLinksAreResolved) {
  testing::TempDir dir;
  const std::string root = dir.path();
  fs::create_directories(root + "/etc/app/conf.d");
  fs::create_directories(root + "/etc/application");
  fs::create_directories(root + "/elsewhere");
  // A link inside the allowed directory that leads out of it, and one outside that leads in.
  fs::create_directory_symlink(root + "/elsewhere", root + "/etc/app/out");
  fs::create_directory_symlink(root + "/etc/app", root + "/in");

  const model::LocalPolicy policy{.AllowedPaths = {root + "/etc/app/"}};
  struct Case {
    const char* name;
    std::string target;
    bool allowed;
  };
  // The not-yet-made directory case means the check cannot require the whole path to exist. The
  // ".." case lands one level above the allowed directory and must be refused.
  const std::vector<Case> cases = {
      {"directly inside", root + "/etc/app/a.conf", true},
      {"in a directory still to be made", root + "/etc/app/new/deeper/a.conf", true},
      {"a sibling sharing the prefix's letters", root + "/etc/application/a.conf", false},
      {"through a link that leads out", root + "/etc/app/out/a.conf", false},
      {"through a link that leads in", root + "/in/conf.d/a.conf", true},
      {"climbing out with ..", root + "/etc/app/../a.conf", false},
      {"elsewhere", root + "/elsewhere/a.conf", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto release = CheckRelease(policy, tc.target, "");
    // value_or("") prints the refusal text when the expectation fails, and nothing when the path
    // was allowed.
    EXPECT_EQ(!release.has_value(), tc.allowed) << release.value_or("");
    EXPECT_EQ(!CheckDelete(policy, tc.target).has_value(), tc.allowed);
    if (release) {
      // rfind(prefix, 0) == 0 is a starts-with test, because the search may only begin at index 0.
      EXPECT_EQ(release->rfind("policy.allowedPaths: ", 0), 0u) << *release;
    }
  }
  // EXPECT_FALSE on an optional passes when no refusal text came back.
  EXPECT_FALSE(CheckRelease(model::LocalPolicy{}, root + "/anywhere/a.conf", "rm -rf /")) << "the default allows all";
}

// The listed cases expect blanks around both the listed entry and the given command to be ignored,
// and nothing else. A listed command with more text after it, or only a prefix of one, is refused.
// For kNone, a command of only blanks counts as no command.
TEST(LocalPolicy, PostCommandsAllNoneOrExactlyListed) {
  const std::string target = "/tmp/a.conf";
  const model::LocalPolicy none{.PostCommands = Commands::kNone};
  const model::LocalPolicy listed{.PostCommands = Commands::kListed,
                                  .AllowedPostCommands = {"systemctl reload app", " touch /run/app.reload "}};
  struct Case {
    const char* name;
    // Holds a reference; none and listed outlive the cases vector, so the reference stays valid
    // through the loop.
    const model::LocalPolicy& policy;
    std::string cmd;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"none refuses a command", none, "true", false},
      {"none lets a release without a command through", none, "  ", true},
      {"listed, exactly", listed, "systemctl reload app", true},
      {"listed, blanks around do not count", listed, "touch /run/app.reload\n", true},
      {"a listed command with more after it", listed, "systemctl reload app; rm -rf /", false},
      {"a listed command's prefix", listed, "systemctl reload", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto refused = CheckRelease(tc.policy, target, tc.cmd);
    EXPECT_EQ(!refused.has_value(), tc.allowed) << refused.value_or("");
    if (refused) {
      EXPECT_EQ(refused->rfind("policy.postCommands", 0), 0u) << *refused;
    }
  }
}

// Gets one allowed release, then one refused release and one refused delete. The count of 2 shows
// that both kinds of refusal feed the same counter.
TEST(LocalPolicy, ARefusalIsCounted) {
  testing::TempDir dir;
  logger::Logger log;  // standard output
  Gate gate(log);
  gate.Set({.AllowedPaths = {dir.path() + "/allowed"}});
  model::FileConfigModel file;
  file.Namespace = "ns";
  file.Group = "g";
  file.FileName = "a.conf";
  EXPECT_TRUE(gate.AllowsRelease(file, dir.path() + "/allowed/a.conf"));
  EXPECT_FALSE(gate.AllowsRelease(file, dir.path() + "/other/a.conf"));
  EXPECT_FALSE(gate.AllowsDelete(dir.path() + "/other/a.conf"));
  EXPECT_EQ(gate.RefusedCount(), 2u);
  // Another gate (another agent's, a one-shot run's) neither sees this policy nor counts its refusals.
  Gate other(log);
  // A Gate that never had Set called allows the very path the first gate refused.
  EXPECT_TRUE(other.AllowsDelete(dir.path() + "/other/a.conf"));
  EXPECT_EQ(other.RefusedCount(), 0u);
}

}  // namespace
}  // namespace corvane::agent::policy
