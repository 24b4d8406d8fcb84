// Settings values as the agent echoes them to its output and log: one line
// per value whatever bytes it holds, and never more than a few kilobytes.
//
//   log.Infof("cmdArgs: {}", ...EchoText(file_name)...);
//   EchoText("a\x01b") == "a\\x01b"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::agent::model {

// Longest value echoed in full; longer ones are cut after this many bytes.
inline constexpr std::size_t kEchoValueLimit = 4096;

// `value` with control bytes (but the tab) and invalid UTF-8 written as \xNN,
// cut after kEchoValueLimit bytes with a note of how much was left out.
std::string EchoText(std::string_view value);

// EchoText applied to every line of `text`; the line breaks stay.
std::string EchoLines(std::string_view text);

}  // namespace corvane::agent::model
