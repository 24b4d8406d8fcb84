#include "agent/args/help.h"

#include <fmt/format.h>

#include <filesystem>

namespace corvane::agent::args {

std::string HelpEpilogue(const std::string& program_name, const std::string& settings_file) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(settings_file, ec);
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

std::optional<std::string> CheckParsedFlags(const std::vector<std::string>& rest) {
  if (!rest.empty()) {
    return fmt::format("unexpected argument \"{}\": every setting is a flag, e.g. -config-files \"{}\"", rest.front(),
                       rest.front());
  }
  return std::nullopt;
}

}  // namespace corvane::agent::args
