// Reading the agent's settings from its two sources: the command line and the
// YAML settings file at WorkPath/config/corvane-config-agent.yaml.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/model/agent_config.h"

namespace corvane::agent::args {

// What the command line asks for: settings, or an exit with a status and text for standard error.
struct CommandLine {
  std::optional<model::AgentConfig> config;
  int exit_status = 0;
  std::string diagnostics;        // written to standard error before exiting
  std::string output;             // written to standard output before exiting (-version)
  std::vector<std::string> rest;  // arguments after the flags, which the agent refuses
};

CommandLine ParseCommandLine(const std::string& program_name, const std::vector<std::string>& args);

// Reads the process's command line; prints the usage and exits with 2 on a
// flag error, or with 0 for -h/-help.
model::AgentConfig GetAgentConfigByInputArgs(int argc, char** argv);

struct SettingsFile {
  model::AgentConfig config;
  std::optional<std::string> echo;     // "corvane agent config:\n<text, token masked>\n"
  std::optional<std::string> problem;  // why (part of) the file was not understood
};

// The default settings file: WorkPath/config/corvane-config-agent.yaml.
std::string SettingsFilePath();
// The default data directory: WorkPath/.corvane/.
std::string DefaultDataDir();
// The default log directory: the parent of the executable's directory, then "logs".
std::string DefaultLogDir();

// A missing file gives empty settings and no echo.
SettingsFile LoadSettingsFile(const std::string& path);

// Reads the settings file; prints its echo on standard output and any problem
// with it on standard error.
model::AgentConfig GetAgentConfigByYaml(const std::string& path = SettingsFilePath());

// What GetAgentConfigByYaml prints of a file already loaded: its echo on
// standard output, any problem with it on standard error.
void ShowSettingsFile(const std::string& path, const SettingsFile& settings);

// The settings text with the value of every `token` key replaced by six
// asterisks, and any remaining occurrence of `token` itself masked too.
std::string MaskTokenInText(const std::string& text, const std::string& token);

// Fills an empty DiscoverAddresses from ConfigAddresses: each host with ":8091".
void DeriveDiscoverAddresses(model::AgentConfig& config);

}  // namespace corvane::agent::args
