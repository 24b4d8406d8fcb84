// Many files whose checks hang, beside files whose checks pass at once, with
// the agent and the development centre as processes on a scratch directory:
// the set-up shared by the end-to-end test and the measurement in bench/.
//
//   HangingChecks scene(root, 70);
//   scene.Start({});                           // centre and agent running
//   scene.RunningChecks() == 2 * 70;           // every hanging check started
//   scene.Change("grp", "ok.txt", "v2\n");     // lands while they hang
//
// Group ns#grp holds h00.txt... and ok.txt, and the file list names
// ns#app#l00.txt... and ns#app#ok.txt; each hanging check records its process
// group in checks.pids and sleeps for ten minutes.
#pragma once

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

namespace corvane::testing {

// From /proc/<pid>: threads, and open descriptors.
inline int ProcessThreads(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}
inline int ProcessFds(pid_t pid) {
  std::error_code ec;
  int fds = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  return fds;
}
// Whether `pid` runs; a zombie left to an init that does not reap counts as gone.
inline bool ProcessRuns(const std::string& pid) {
  const std::string stat = ReadFile("/proc/" + pid + "/stat");
  const auto state = stat.rfind(") ");
  return state != std::string::npos && stat[state + 2] != 'Z';
}

class HangingChecks {
 public:
  HangingChecks(const std::string& root, int hanging, std::string agent_binary, std::string devcentre_binary)
      : root_(root),
        hanging_(hanging),
        agent_(std::move(agent_binary), root + "/host"),
        devcentre_binary_(std::move(devcentre_binary)) {
    const std::string hang = "echo $$ >> " + PidsFile() + "; exec sleep 600";
    std::string settings = "config:\n  fileOptions:\n";
    std::vector<std::string> listed;
    for (const char* group : {"grp", "app"}) {
      const std::string prefix = group == std::string("grp") ? "h" : "l";
      std::string release;
      for (int i = 0; i < hanging; ++i) {
        const std::string name = prefix + (i < 10 ? "0" : "") + std::to_string(i) + ".txt";
        ReplaceFile(Tree(group, name), name + "\n");
        release += name + ":\n  path: " + OutDir(group) + "\n";
        if (group == std::string("app")) listed.push_back("ns#app#" + name);
      }
      release += "ok.txt:\n  path: " + OutDir(group) + "\n";
      ReplaceFile(Tree(group, "ok.txt"), "v1\n");
      ReplaceFile(Tree(group, ".corvane.yaml"), release);
      // The group's entry covers every file; ok.txt has one of its own.
      settings += "    \"ns#" + std::string(group) + "\":\n      checkCmd: '" + hang + "'\n";
      settings += "    \"ns#" + std::string(group) + "#ok.txt\":\n      checkCmd: 'true'\n";
    }
    listed.push_back("ns#app#ok.txt");
    for (const auto& key : listed) files_ += (files_.empty() ? "" : ",") + key;
    agent_.WriteSettings(settings);
  }

  // `env`: "NAME=value" entries the agent starts with.
  bool Start(const std::vector<std::string>& env) {
    std::filesystem::create_directories(root_ + "/centre-out");
    centre_.emplace(devcentre_binary_, root_ + "/centre", root_ + "/centre-out", DevCentreFlags{});
    if (!centre_->WaitUntilListening()) return false;
    std::vector<std::string> argv = agent_.Command(
        {"-config-addresses", centre_->config_address(), "-discover-addresses", centre_->discovery_address(),
         "-disable-event-report", "-config-files", files_, "-config-groups", "ns#grp"});
    if (!env.empty()) {
      std::vector<std::string> with_env{"/usr/bin/env"};
      with_env.insert(with_env.end(), env.begin(), env.end());
      argv.insert(argv.begin(), with_env.begin(), with_env.end());
    }
    agent_process_.emplace(argv, agent_.RunDir(), agent_.OutDir());
    return true;
  }

  void Change(const std::string& group, const std::string& name, const std::string& text) {
    ReplaceFile(Tree(group, name), text);
  }
  std::string Out(const std::string& group, const std::string& name) const { return OutDir(group) + "/" + name; }
  std::string PidsFile() const { return root_ + "/checks.pids"; }

  // The process groups of the hanging checks started so far, and how many of them run.
  std::vector<std::string> CheckPids() const {
    std::istringstream lines(ReadFile(PidsFile()));
    std::vector<std::string> pids;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) pids.push_back(line);
    }
    return pids;
  }
  int RunningChecks() const {
    int running = 0;
    for (const auto& pid : CheckPids()) running += ProcessRuns(pid) ? 1 : 0;
    return running;
  }
  int Hanging() const { return 2 * hanging_; }

  ChildProcess& agent() { return *agent_process_; }
  const AgentInstallation& installation() const { return agent_; }

 private:
  std::string Tree(const std::string& group, const std::string& name) const {
    return root_ + "/centre/ns/" + group + "/" + name;
  }
  std::string OutDir(const std::string& group) const { return root_ + "/out/" + group; }

  std::string root_;
  int hanging_;
  AgentInstallation agent_;
  std::string devcentre_binary_;
  std::string files_;
  std::optional<DevCentreProcess> centre_;
  std::optional<ChildProcess> agent_process_;
};

}  // namespace corvane::testing
