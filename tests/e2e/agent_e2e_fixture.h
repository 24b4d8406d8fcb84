// The agent and the development centre as real processes on loopback: the
// fixture every end-to-end test of the agent starts from. It lays out a
// centre tree and an agent installation in one scratch directory, publishes
// files by writing them into the tree and reads back what the agent wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/agent_installation.h"
#include "support/child_process.h"
#include "support/devcentre_process.h"
#include "support/test_support.h"

namespace corvane::agent_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kDeadline = 30s;
// Neither may ever reach a log.
inline constexpr const char* kToken = "e2e-token-5c1d0a";
inline constexpr const char* kMarker = "CONTENT-MARKER-93b7";

inline ::testing::AssertionResult HasContent(const std::string& path, const std::string& content,
                                             std::chrono::milliseconds deadline = kDeadline) {
  if (testing::WaitFor([&] { return fs::exists(path) && testing::ReadFile(path) == content; }, deadline)) {
    return ::testing::AssertionSuccess();
  }
  if (!fs::exists(path)) return ::testing::AssertionFailure() << path << " never appeared";
  return ::testing::AssertionFailure() << path << " holds \"" << testing::ReadFile(path) << "\", not \"" << content
                                       << "\"";
}

inline ::testing::AssertionResult IsGone(const std::string& path) {
  if (testing::WaitFor([&] { return !fs::exists(path); }, kDeadline)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << " is still there";
}

struct Identity {
  ino_t inode = 0;
  timespec mtime{};
  bool operator==(const Identity& other) const {
    return inode == other.inode && mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
  }
};

inline Identity IdentityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim};
}

class AgentE2ETest : public ::testing::Test {
 protected:
  // Centre flags on two distinct free ports, fixed so that a centre can be
  // started later (or again) where the agent already looks for it.
  static testing::DevCentreFlags FlagsOnFixedPorts() {
    testing::DevCentreFlags flags;
    flags.config_port = testing::FreeLoopbackPort();
    do {
      flags.discovery_port = testing::FreeLoopbackPort();
    } while (flags.discovery_port == flags.config_port);
    return flags;
  }

  // ROOT/<ns>/<group>/<name> of the centre: writing publishes, removing ends the release.
  void Publish(const std::string& ns, const std::string& group, const std::string& name, const std::string& text) {
    testing::ReplaceFile(Tree(ns, group, name), text);
  }
  void Unpublish(const std::string& ns, const std::string& group, const std::string& name) {
    fs::remove(Tree(ns, group, name));
  }

  // Release settings of a group whose files land in out/<ns>/<group> and whose
  // post commands append the file name to out/post.log. `extra` adds settings
  // by file name, e.g. {{"a.txt", "  encoding: GBK\n"}}.
  void Settings(const std::string& ns, const std::string& group, const std::vector<std::string>& names,
                const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::string yaml;
    for (const auto& name : names) {
      yaml += name + ":\n  path: " + OutDir(ns, group) + "\n  postCmd: 'echo " + name + " >> " + PostLog() + "'\n";
      for (const auto& [file, lines] : extra) {
        if (file == name) yaml += lines;
      }
    }
    testing::ReplaceFile(Tree(ns, group, ".corvane.yaml"), yaml);
  }

  std::string OutDir(const std::string& ns, const std::string& group) const {
    return root_ / ("out/" + ns + "/" + group);
  }
  std::string Out(const std::string& ns, const std::string& group, const std::string& name) const {
    return OutDir(ns, group) + "/" + name;
  }
  std::string PostLog() const { return root_ / "out/post.log"; }
  std::string FileSnapshot(const std::string& ns, const std::string& group, const std::string& name) const {
    return agent_.DataDir() + "/" + ns + "." + group + "/" + name + ".FileSnapshot";
  }
  std::string GroupSnapshot(const std::string& ns, const std::string& group) const {
    return agent_.DataDir() + "/" + ns + "." + group + ".GroupSnapshot";
  }

  // How often the post command of `name` has run so far.
  int PostRuns(const std::string& name) const {
    std::istringstream lines(testing::ReadFile(PostLog()));
    int runs = 0;
    for (std::string line; std::getline(lines, line);) runs += line == name ? 1 : 0;
    return runs;
  }
  ::testing::AssertionResult PostRunsReach(const std::string& name, int runs) const {
    if (testing::WaitFor([&] { return PostRuns(name) >= runs; }, kDeadline) && PostRuns(name) == runs) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "post command of " << name << " ran " << PostRuns(name)
                                         << " times, expected " << runs;
  }

  void StartCentre(testing::DevCentreFlags flags = {}, bool with_token = true) {
    if (with_token) flags.token = kToken;
    fs::create_directories(root_ / "centre-out");
    centre_.emplace(CORVANE_DEVCENTRE_BINARY, root_ / "centre", root_ / "centre-out", flags);
    ASSERT_TRUE(centre_->WaitUntilListening()) << centre_->process().Stderr();
  }

  void StartAgent(const std::string& files, const std::string& groups) {
    StartAgentAt(centre_->config_address(), centre_->discovery_address(), files, groups);
  }
  void StartAgentAt(const std::string& config, const std::string& discovery, const std::string& files,
                    const std::string& groups) {
    std::vector<std::string> args{"-config-addresses", config, "-discover-addresses", discovery};
    args.insert(args.end(), {"-config-token", agent_token_});
    if (!files.empty()) args.insert(args.end(), {"-config-files", files});
    if (!groups.empty()) args.insert(args.end(), {"-config-groups", groups});
    agent_process_.emplace(agent_.Command(args), agent_.RunDir(), agent_.OutDir());
  }

  // SIGTERM ends the agent with status 0, after which no log it wrote may
  // show the token or any file content.
  void StopAgentAndCheckLogs() {
    agent_process_->Signal(SIGTERM);
    EXPECT_EQ(agent_process_->Wait(kDeadline), 0) << agent_process_->Stderr().substr(0, 2000);
    EXPECT_NE(agent_.Log().find("catch signal(terminated), stopping servers..."), std::string::npos);
    ASSERT_TRUE(fs::exists(agent_.RunDir() + "/corvane/log")) << "the client library's logs were not found";
    const std::string logs = agent_.AllLogs();
    EXPECT_EQ(logs.find(kToken), std::string::npos);
    EXPECT_EQ(logs.find(kMarker), std::string::npos);
  }

  std::string Tree(const std::string& ns, const std::string& group, const std::string& name) const {
    return root_ / ("centre/" + ns + "/" + group + "/" + name);
  }

  testing::TempDir root_;
  std::string agent_token_ = kToken;  // what the agent sends
  testing::AgentInstallation agent_{CORVANE_AGENT_BINARY, root_ / "host"};
  std::optional<testing::DevCentreProcess> centre_;
  std::optional<testing::ChildProcess> agent_process_;
};

}  // namespace corvane::agent_e2e
