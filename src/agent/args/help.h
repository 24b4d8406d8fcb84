// What -h tells beyond each flag's usage line (its format and default, the
// settings file, the signals, examples), and the checks of flag values that
// the flag parser itself does not make.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/args/flag_set.h"

namespace corvane::agent::args {

// Adds each agent flag's format and default as its help detail.
void DescribeFlags(FlagSet& flags);

// The settings file as resolved, the signals and two examples.
std::string HelpEpilogue(const std::string& program_name, const std::string& settings_file);

// Why the parsed command line cannot be used: an argument left after the
// flags, or a value -log-level or -log-format does not take. None when it can.
std::optional<std::string> CheckParsedFlags(const std::vector<std::string>& rest, const std::string& log_level,
                                            const std::string& log_format);

}  // namespace corvane::agent::args
