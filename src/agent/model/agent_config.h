// AgentConfig: the agent's merged settings, and FileConfigYaml: the settings file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::agent::model {

struct AgentConfig {
  std::vector<std::string> DiscoverAddresses;  // host:port of the discovery service
  std::vector<std::string> ConfigAddresses;    // host:port of the configuration service
  std::vector<std::string> ConfigGroups;       // "namespace#group"
  std::vector<std::string> ConfigFiles;        // "namespace#group#file name"
  std::string Token;                           // access token; never printed
  std::string LogLevel;                        // only "DEBUG" has an effect
  bool DisableEventReport = false;

  // The multi-line text form used in the log; the token shows as six asterisks.
  std::string String() const;

  // The first failed check's message, or nothing when the settings are usable.
  std::optional<std::string> FirstProblem() const;

  // Logs the first failed check at error level; false when one failed. The
  // entry routine ends the process with status 1 then.
  [[nodiscard]] bool Validate() const;

  bool operator==(const AgentConfig&) const = default;
};

// The settings file's document. Missing keys leave the zero value.
struct FileConfigYaml {
  struct Discover {
    std::vector<std::string> Addresses;
  };
  struct ConfigConnector {
    std::vector<std::string> Addresses;
    std::string Token;
  };
  struct ServerConnector {
    FileConfigYaml::Discover Discover;
    FileConfigYaml::ConfigConnector Config;
  };
  struct EventReporter {
    bool Disabled = false;
  };
  struct Bootstrap {
    FileConfigYaml::ServerConnector ServerConnector;
    FileConfigYaml::EventReporter EventReporter;
  };
  struct FileConfig {
    std::vector<std::string> Groups;
    std::vector<std::string> Files;
  };

  FileConfigYaml::Bootstrap Bootstrap;
  FileConfigYaml::FileConfig Config;
};

}  // namespace corvane::agent::model
