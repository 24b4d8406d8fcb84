// AgentConfig: the agent's settings, from the command line, the settings file
// or both merged (args/settings_table.h says which member comes from where).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::agent::logger {
class Logger;
}  // namespace corvane::agent::logger

namespace corvane::agent::model {

// TLS towards the configuration and discovery services; all empty: plaintext.
struct TlsSettings {
  std::string CaFile;      // PEM CA bundle that signs the centre's certificate
  std::string CertFile;    // PEM client certificate, with KeyFile (mutual TLS)
  std::string KeyFile;     // PEM key of CertFile
  std::string ServerName;  // name to verify instead of the dialled host

  [[nodiscard]] bool Enabled() const {
    return !CaFile.empty() || !CertFile.empty() || !KeyFile.empty() || !ServerName.empty();
  }
  bool operator==(const TlsSettings&) const = default;
};

// How one mirrored file is kept on this host, beyond what the release says.
struct LocalFileOptions {
  std::string Mode;      // octal permission bits, e.g. "0640"; empty: as created
  std::string Owner;     // user name or uid; empty: unchanged
  std::string Group;     // group name or gid; empty: unchanged
  std::string CheckCmd;  // run on the staged file; a failure keeps the old file
  // Limit of the file's post command and check command, e.g. "90s" or "5m";
  // empty: the default 60 s. Past it the command's whole process group is killed.
  std::string CommandTimeout = {};  // initialised: older aggregate initialisers may leave it out
  // Replaced versions kept beside the file as "<name>.corvane-bak.<version>"; 0: none.
  unsigned Backup = 0;

  bool operator==(const LocalFileOptions&) const = default;
};

// What a release from the centre may do on this host (settings `policy`).
// The default allows everything, as an agent without a policy always did.
struct LocalPolicy {
  enum class Commands { kAll, kNone, kListed };
  // Directories a release may write or delete under (compared after links are
  // resolved); empty: anywhere.
  std::vector<std::string> AllowedPaths = {};
  Commands PostCommands = Commands::kAll;
  std::vector<std::string> AllowedPostCommands = {};  // kListed: the exact commands allowed

  bool operator==(const LocalPolicy&) const = default;
};

// Keyed "namespace#group#file", or "namespace#group" for every file of a group.
using LocalFileOptionsMap = std::map<std::string, LocalFileOptions>;

// The options of one file: its own entry, else its group's, else none.
const LocalFileOptions* FindFileOptions(const LocalFileOptionsMap& options, const std::string& ns,
                                        const std::string& group, const std::string& file_name);

// "0640" -> 0640; anything but one to five octal digits up to 07777 is refused.
std::optional<unsigned> ParseFileMode(const std::string& text);

// "90s" -> 90 s: a positive duration in the short text form; anything else is refused.
std::optional<std::chrono::milliseconds> ParseCommandTimeout(const std::string& text);

// The TLS key file is readable by group or others (a private key should not
// be): logs one warning. Validate calls it, once at start-up.
void WarnAboutOpenKeyFile(logger::Logger& log, const TlsSettings& tls);

// The agent's metrics, health and status address unless one is set: this host only.
inline constexpr const char* kDefaultMetricsAddress = "127.0.0.1:9853";
inline constexpr const char* kMetricsOff = "none";

struct AgentConfig {
  std::vector<std::string> DiscoverAddresses;  // host:port of the discovery service
  std::vector<std::string> ConfigAddresses;    // host:port of the configuration service
  std::vector<std::string> ConfigGroups;       // "namespace#group"
  std::vector<std::string> ConfigFiles;        // "namespace#group#file name"
  std::string Token;                           // access token; never printed
  std::string LogLevel;                        // "", "DEBUG", "INFO", "WARN" or "ERROR" (checked on the command line)
  std::string LogFormat;                       // "text" (the default) or "json"
  bool DisableEventReport = false;
  TlsSettings Tls;
  LocalFileOptionsMap FileOptions;  // settings file only
  bool Once = false;                // command line only: mirror once and exit
  bool DryRun = false;              // command line only: say what a start would change, change nothing
  // Command line only, its default resolved by the parser.
  std::string SettingsFile;
  // The data directory (staging files, snapshots, the lock) and the log
  // directory: a flag, else the settings file's agent.dataDir / agent.logDir,
  // else the default derivation (resolved by the merge). Read at start only.
  std::string DataDir;
  std::string LogDir;
  // Where /metrics, /healthz and /status are served: host:port, "none" (off),
  // or empty for kDefaultMetricsAddress. A reload moves it.
  std::string MetricsAddress;

  // The file Token was read from (-config-token-file or tokenFile), and why
  // that failed when it did; the merge reads the file.
  std::string TokenFile;
  std::string TokenFileError;
  // Settings file only: what a release may do on this host.
  LocalPolicy Policy;
  // Refuse to start (and a reload) when an address is neither loopback nor TLS.
  bool RequireTls = false;
  // Settings file only (repairInterval): how often followed files are compared
  // with their snapshots and written again when changed on this host, e.g. "10m"; empty: never.
  std::string RepairInterval;

  // The multi-line text form used in the log; the token shows as six asterisks.
  std::string String() const;

  // The first failed check's message, or nothing when the settings are usable.
  std::optional<std::string> FirstProblem() const;

  // Logs the first failed check at error level; false when one failed. The
  // entry routine ends the process with status 1 then. Usable settings with
  // a TLS key file open to others log a warning.
  [[nodiscard]] bool Validate(logger::Logger& log) const;

  bool operator==(const AgentConfig&) const = default;
};

}  // namespace corvane::agent::model
