// What -h tells after the flags (the settings file, the signals, examples),
// and the refusal of arguments left after the flags.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::agent::args {

// The settings file as resolved, the signals and two examples.
std::string HelpEpilogue(const std::string& program_name, const std::string& settings_file);

// Why the parsed command line cannot be used: an argument left after the
// flags. None when there is none.
std::optional<std::string> CheckParsedFlags(const std::vector<std::string>& rest);

}  // namespace corvane::agent::args
