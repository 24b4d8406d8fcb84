/*
 * Supplies the help text around the flag list: a detail line per flag for the full help, an
 * epilogue naming the settings file, signals and examples, and a check of leftover arguments and
 * logging values after parsing.
 */
#include "agent/args/help.h"

#include <fmt/format.h>

#include <filesystem>

#include "agent/logger/logger.h"

namespace corvane::agent::args {

// FlagSet::Detail ignores names that are not registered, so this must run after registration and
// any detail for a missing flag is dropped.
void DescribeFlags(FlagSet& flags) {
  flags.Detail("config-addresses",
               "format: host:port[,host:port...], e.g. 10.0.0.5:8093; default: the settings file's "
               "bootstrap.serverConnector.config.addresses");
  flags.Detail("discover-addresses",
               "format: host:port[,host:port...]; default: each configuration address's host with port 8091");
  flags.Detail("config-token",
               "default: the settings file's token; prefer the settings file, a command line is visible to every user");
  flags.Detail("config-groups", "format: namespace#group[,namespace#group...], e.g. ops#monitor");
  flags.Detail("config-files", "format: namespace#group#file[,...], e.g. ns#app#app.yaml");
  flags.Detail("log-level",
               "one of DEBUG, INFO, WARN, ERROR; default: INFO in the log file and every level on standard output");
  flags.Detail("log-format", "under systemd, standard output lines carry their syslog priority (<3> ... <7>)");
  flags.Detail("disable-event-report", "default: false, change events go to the centre's event gateway");
  // The three TLS file flags share one detail text.
  for (const char* name : {"tls-ca-file", "tls-cert-file", "tls-key-file"}) {
    flags.Detail(name, "format: path of a PEM file; default: none (plain text to the centre)");
  }
  flags.Detail("tls-server-name", "default: the host of the configuration address");
  flags.Detail("once", "exit status 0 when every file was written and every post command succeeded, else 1");
  flags.Detail("dry-run", "exit status 0 when nothing would change, 1 when something would, 2 when a fetch failed");
  flags.Detail("config", "format: path of a YAML file; a missing file is fine (flags only)");
}

std::string HelpEpilogue(const std::string& program_name, const std::string& settings_file) {
  std::error_code ec;
  // The error_code form does not throw: an unreadable path is reported as "not found".
  const bool exists = std::filesystem::exists(settings_file, ec);
  // Only the last path component is used, so "/usr/local/bin/agent" shows as "agent" in both
  // examples.
  const std::string program = std::filesystem::path(program_name).filename().string();
  return fmt::format(
      "\n"
      "Settings file: {} ({})\n"
      "  read at start and on SIGHUP; each flag given wins over the file's value.\n"
      "\n"
      "Signals:\n"
      "  SIGHUP           re-read the settings file and apply it (a file that does not parse is refused whole)\n"
      "  SIGTERM, SIGINT  stop the agent, exit status 0\n"
      "\n"
      "Examples:\n"
      "  {} -config-addresses 10.0.0.5:8093 -config-files ns#app#app.yaml,ns#app#db.ini\n"
      "  {} -config /etc/corvane/agent.yaml -config-groups ops#monitor -once\n",
      settings_file, exists ? "found" : "not found", program, program);
}

// Checks run in order and only the first problem is returned; an empty result means the values are
// usable.
std::optional<std::string> CheckParsedFlags(const std::vector<std::string>& rest, const std::string& log_level,
                                            const std::string& log_format) {
  if (!rest.empty()) {
    // Names the stray argument twice, once as it was given and once as a quoted -config-files
    // value, e.g. for "stray".
    return fmt::format("unexpected argument \"{}\": every setting is a flag, e.g. -config-files \"{}\"", rest.front(),
                       rest.front());
  }
  // Which level names are valid is decided by logger::IsValidLogLevel.
  if (!logger::IsValidLogLevel(log_level)) {
    return fmt::format("invalid value \"{}\" for flag -log-level: want DEBUG, INFO, WARN or ERROR", log_level);
  }
  // The comparison is exact and case-sensitive, so "JSON" or "Text" is refused.
  if (log_format != "text" && log_format != "json") {
    return fmt::format("invalid value \"{}\" for flag -log-format: want text or json", log_format);
  }
  return std::nullopt;
}

}  // namespace corvane::agent::args
