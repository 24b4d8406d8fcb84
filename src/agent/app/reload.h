// Re-reading the settings file on SIGHUP without a restart.
//
// Files and groups added to the lists are subscribed; those removed are no
// longer kept in step (their local copies stay on disk, and the log says so);
// local file options take effect with the next write. Addresses, token and TLS
// settings need a restart. Settings that fail validation are refused whole and
// the running ones stay.
#pragma once

#include <set>
#include <string>

#include "agent/model/agent_config.h"

namespace corvane::agent::app {

class SettingsReloader {
 public:
  // `command_line` still wins over the file after every re-read.
  SettingsReloader(model::AgentConfig command_line, model::AgentConfig running);

  // Reads the settings file again and applies what changed; returns the settings now running.
  const model::AgentConfig& Reload();

 private:
  model::AgentConfig command_line_;
  model::AgentConfig running_;
  std::set<std::string> ever_files_;  // a dropped-then-listed file resumes on its old listener
  std::set<std::string> ever_groups_;
};

}  // namespace corvane::agent::app
