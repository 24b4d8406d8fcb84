// The agent installed the way a host has it:
//
//   <root>/inst/bin/corvane-config-agent   the binary (a copy)
//   <root>/inst/logs/                      its own log
//   <root>/work/run/                       its working directory (client library logs in ./corvane/log)
//   <root>/work/config/                    its settings file
//   <root>/work/.corvane/                  staging files and snapshots
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"

namespace corvane::testing {

class AgentInstallation {
 public:
  AgentInstallation(const std::string& binary, const std::string& root)
      : root_(root), binary_(root + "/inst/bin/corvane-config-agent") {
    std::filesystem::create_directories(root_ + "/inst/bin");
    std::filesystem::create_directories(RunDir());
    std::filesystem::copy_file(binary, binary_, std::filesystem::copy_options::overwrite_existing);
  }

  // The binary followed by `args`, for a ChildProcess started in RunDir() with its output in OutDir().
  std::vector<std::string> Command(std::vector<std::string> args) const {
    args.insert(args.begin(), binary_);
    return args;
  }

  std::string RunDir() const { return root_ + "/work/run"; }
  std::string OutDir() const { return root_; }
  std::string DataDir() const { return root_ + "/work/.corvane"; }
  std::string LogPath() const { return root_ + "/inst/logs/corvane-config-agent.log"; }
  std::string Log() const { return ReadFile(LogPath()); }

  // Every log the agent writes: its own log, its standard output and error,
  // and the client library's logs under the working directory.
  std::string AllLogs() const {
    std::string text = Log() + ReadFile(OutDir() + "/stdout") + ReadFile(OutDir() + "/stderr");
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(RunDir() + "/corvane/log", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file()) text += ReadFile(it->path().string());
    }
    return text;
  }

  void WriteSettings(const std::string& yaml) const {
    WriteFile(root_ + "/work/config/corvane-config-agent.yaml", yaml);
  }

 private:
  std::string root_;
  std::string binary_;
};

}  // namespace corvane::testing
