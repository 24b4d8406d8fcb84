/*
 * Declares the agent's settings table and looks entries up in it. BuildSettings lists each setting
 * once as a Setting value, and Settings builds that vector on first use and hands out the same one
 * afterwards. The parser, the settings-file reader, the merge and the help text therefore all read
 * one shared table that never changes. FindSettingByFlag searches it by flag name, and DefaultOf
 * gives an entry's default only when its merge rule calls for one. The two Check functions are
 * attached to the log-level and log-format entries to refuse unusable flag values.
 */
#include "agent/args/settings_table.h"

#include "agent/args/input.h"
#include "agent/logger/logger.h"

namespace corvane::agent::args {
namespace {

using model::AgentConfig;
using model::TlsSettings;

// Leaves the judgement of a level to logger::IsValidLogLevel, so this check and the logger accept
// the same names; the returned text says why the flag value is refused.
std::optional<std::string> CheckLogLevel(const std::string& value) {
  if (logger::IsValidLogLevel(value)) return std::nullopt;
  return "want DEBUG, INFO, WARN or ERROR";
}

// Exact comparison: "text" and "json" pass, while "JSON" or " text" get "want text or json".
std::optional<std::string> CheckLogFormat(const std::string& value) {
  if (value == "text" || value == "json") return std::nullopt;
  return "want text or json";
}

// Shared by the CA, certificate and key entries; the server-name entry has a detail of its own.
constexpr const char* kTlsFileDetail = "format: path of a PEM file; default: none (plain text to the centre)";

// Designated initializers must name Setting's fields in their declared order (flag, key, member,
// usage, detail, default_value, check, merge), so each entry keeps that order and may skip fields.
// An entry without .flag is read only from the settings file, and one without .key only from the
// command line. An entry that names no merge rule gets kFlagWins from the field's default.
std::vector<Setting> BuildSettings() {
  return {
      {.flag = "discover-addresses",
       .key = "bootstrap.serverConnector.discover.addresses",
       .member = List(&AgentConfig::DiscoverAddresses),
       .usage = "corvane discover address",
       .detail = "format: host:port[,host:port...]; default: each configuration address's host with port 8091"},
      {.flag = "config-addresses",
       .key = "bootstrap.serverConnector.config.addresses",
       .member = List(&AgentConfig::ConfigAddresses),
       .usage = "corvane config address",
       .detail = "format: host:port[,host:port...], e.g. 10.0.0.5:8093; default: the settings file's "
                 "bootstrap.serverConnector.config.addresses"},
      {.flag = "config-token",
       .key = "bootstrap.serverConnector.config.token",
       .member = Text(&AgentConfig::Token),
       .usage = "corvane-server token",
       .detail = "default: the settings file's token; prefer the settings file, a command line is visible to every "
                 "user",
       .merge = Merge::kToken},
      {.flag = "config-token-file",
       .key = "bootstrap.serverConnector.config.tokenFile",
       .member = Text(&AgentConfig::TokenFile),
       .usage = "file holding the corvane-server token (kept out of the process list)",
       .merge = Merge::kToken},
      {.flag = "require-tls",
       .key = "bootstrap.serverConnector.requireTls",
       .member = Bool(&AgentConfig::RequireTls),
       .usage = "refuse to reach any non-loopback address without TLS"},
      {.flag = "disable-event-report",
       .key = "bootstrap.eventReporter.disabled",
       .member = Bool(&AgentConfig::DisableEventReport),
       .usage = "disable event report",
       .detail = "default: false, change events go to the centre's event gateway"},
      {.flag = "tls-ca-file",
       .key = "bootstrap.serverConnector.tls.caFile",
       .member = TlsText(&TlsSettings::CaFile),
       .usage = "PEM CA bundle: talk TLS to the centre and verify it",
       .detail = kTlsFileDetail,
       .merge = Merge::kTlsSet},
      {.flag = "tls-cert-file",
       .key = "bootstrap.serverConnector.tls.certFile",
       .member = TlsText(&TlsSettings::CertFile),
       .usage = "PEM client certificate for mutual TLS",
       .detail = kTlsFileDetail,
       .merge = Merge::kTlsSet},
      {.flag = "tls-key-file",
       .key = "bootstrap.serverConnector.tls.keyFile",
       .member = TlsText(&TlsSettings::KeyFile),
       .usage = "PEM key of the client certificate",
       .detail = kTlsFileDetail,
       .merge = Merge::kTlsSet},
      {.flag = "tls-server-name",
       .key = "bootstrap.serverConnector.tls.serverName",
       .member = TlsText(&TlsSettings::ServerName),
       .usage = "name the centre's certificate must carry",
       .detail = "default: the host of the configuration address",
       .merge = Merge::kTlsSet},
      {.flag = "config-groups",
       .key = "config.groups",
       .member = List(&AgentConfig::ConfigGroups),
       .usage = "subscribe to config groups, separated by ','",
       .detail = "format: namespace#group[,namespace#group...], e.g. ops#monitor"},
      {.flag = "config-files",
       .key = "config.files",
       .member = List(&AgentConfig::ConfigFiles),
       .usage = "subscribe to config files, separated by ','",
       .detail = "format: namespace#group#file[,...], e.g. ns#app#app.yaml"},
      {.key = "config.fileOptions", .member = Options(&AgentConfig::FileOptions), .merge = Merge::kFileOnly},
      {.key = "policy", .member = Policy(&AgentConfig::Policy), .merge = Merge::kFileOnly},
      {.flag = "metrics-address",
       .key = "metrics.address",
       .member = Text(&AgentConfig::MetricsAddress),
       .usage = std::string("host:port of /metrics, /healthz and /status, or none (default ") +
                model::kDefaultMetricsAddress + ")"},
      {.flag = "data-dir",
       .key = "agent.dataDir",
       .member = Text(&AgentConfig::DataDir),
       .usage = "data directory: snapshots, staging files and the lock file",
       .detail = "default: the settings file's agent.dataDir, else the one shown; read at start only",
       .default_value = DefaultDataDir,
       .merge = Merge::kFlagWinsThenDefault},
      {.flag = "log-dir",
       .key = "agent.logDir",
       .member = Text(&AgentConfig::LogDir),
       .usage = "directory of the agent's log file",
       .detail = "default: the settings file's agent.logDir, else the one shown; read at start only",
       .default_value = DefaultLogDir,
       .merge = Merge::kFlagWinsThenDefault},
      {.flag = "log-level",
       .member = Text(&AgentConfig::LogLevel),
       .usage = "log level",
       .detail = "one of DEBUG, INFO, WARN, ERROR; default: INFO in the log file and every level on standard output",
       .check = CheckLogLevel,
       .merge = Merge::kFlagOnly},
      {.flag = "log-format",
       .member = Text(&AgentConfig::LogFormat),
       .usage = "log line format: text or json (one JSON object per line)",
       .detail = "under systemd, standard output lines carry their syslog priority (<3> ... <7>)",
       .default_value = [] { return std::string("text"); },
       .check = CheckLogFormat,
       .merge = Merge::kFlagOnly},
      {.flag = "once",
       .member = Bool(&AgentConfig::Once),
       .usage = "mirror every file and group once, run their post commands and exit",
       .detail = "exit status 0 when every file was written and every post command succeeded, else 1",
       .merge = Merge::kFlagOnly},
      {.flag = "dry-run",
       .member = Bool(&AgentConfig::DryRun),
       .usage = "print what would be written, deleted or run, change nothing and exit",
       .detail = "exit status 0 when nothing would change, 1 when something would, 2 when a fetch failed",
       .merge = Merge::kFlagOnly},
      {.key = "repairInterval", .member = Text(&AgentConfig::RepairInterval), .merge = Merge::kFileOnly},
      {.flag = "config",
       .member = Text(&AgentConfig::SettingsFile),
       .usage = "settings file",
       .detail = "format: path of a YAML file; a missing file is fine (flags only)",
       .default_value = SettingsFilePath,
       .merge = Merge::kFlagOnly},
  };
}

}  // namespace

// A function-local static: it is built once on the first call, with C++ guaranteeing a single
// initialisation even if threads race, and never rebuilt, so pointers into it from
// FindSettingByFlag stay valid for the rest of the process.
const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = BuildSettings();
  return settings;
}

// Linear search in table order, matching the name without its leading dash; the first match is
// returned, and an unknown name such as "token" gives null.
const Setting* FindSettingByFlag(const std::string& flag) {
  for (const auto& setting : Settings()) {
    // The nullptr test comes first because settings-file-only entries such as policy and
    // repairInterval have no flag, and comparing a std::string with a null pointer is undefined.
    if (setting.flag != nullptr && flag == setting.flag) return &setting;
  }
  return nullptr;
}

// Calls the entry's default function on every call rather than caching the value, so the path it
// returns is computed anew each time.
std::string DefaultOf(const Setting& setting) {
  // In this table only data-dir and log-dir pass this test; log-format and config carry a
  // default_value but are kFlagOnly, so they get an empty string here.
  if (setting.merge != Merge::kFlagWinsThenDefault || setting.default_value == nullptr) return {};
  return setting.default_value();
}

}  // namespace corvane::agent::args
