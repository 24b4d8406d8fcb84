// Every setting of the agent, declared once.
//
// One entry says all there is to know about a setting: its command-line flag,
// its key in the settings file, its default, its help, the check of its flag
// value, how the two sources merge and the AgentConfig member it fills. The
// flag parser, the settings-file reader, the merge and -h are driven by this
// table, so a new setting is one entry in Settings() (settings_table.cc) plus
// the code that uses its member.
//
// An entry, field by field (leave out what does not apply):
//
//   {.flag = "metrics-address",           // "-metrics-address"; nullptr: settings file only
//    .key = "metrics.address",            // dotted path in the settings file; nullptr: command line only
//    .member = Text(&AgentConfig::MetricsAddress),   // Text, List, Bool, Options, Policy or TlsText
//    .usage = "host:port of /metrics",    // the flag's line in the usage text
//    .detail = "format: host:port",       // the further line only -h shows
//    .default_value = [] { return std::string("text"); },  // flags only; nullptr: empty / false
//    .check = CheckLogFormat,             // refuses a flag value: "want text or json"
//    .merge = Merge::kFlagWins}           // how the command line and the file combine
//
// A list flag is split at every ',' (empty elements kept); a list key is a
// YAML sequence of text values. The order of the entries is the order in which
// the file's problems are reported; the usage text lists flags by name.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/model/agent_config.h"

namespace corvane::agent::args {

// A member of AgentConfig, or of its TLS set, of type T.
template <class T>
struct Field {
  T model::AgentConfig::*member = nullptr;
  T model::TlsSettings::*tls_member = nullptr;  // when set: config.Tls.*tls_member

  [[nodiscard]] T& Of(model::AgentConfig& config) const {
    return member != nullptr ? config.*member : config.Tls.*tls_member;
  }
  [[nodiscard]] const T& Of(const model::AgentConfig& config) const {
    return member != nullptr ? config.*member : config.Tls.*tls_member;
  }
};

using Member = std::variant<Field<std::string>, Field<std::vector<std::string>>, Field<bool>,
                            Field<model::LocalFileOptionsMap>, Field<model::LocalPolicy>>;

constexpr Member Text(std::string model::AgentConfig::*member) { return Field<std::string>{.member = member}; }
constexpr Member TlsText(std::string model::TlsSettings::*member) { return Field<std::string>{.tls_member = member}; }
constexpr Member List(std::vector<std::string> model::AgentConfig::*member) {
  return Field<std::vector<std::string>>{.member = member};
}
constexpr Member Bool(bool model::AgentConfig::*member) { return Field<bool>{.member = member}; }
constexpr Member Options(model::LocalFileOptionsMap model::AgentConfig::*member) {
  return Field<model::LocalFileOptionsMap>{.member = member};
}
constexpr Member Policy(model::LocalPolicy model::AgentConfig::*member) {
  return Field<model::LocalPolicy>{.member = member};
}

enum class Merge {
  // The command line's value when it gives one (a non-empty text or list, a
  // true bool), else the file's. Bools are thus "either source sets it".
  kFlagWins,
  // As kFlagWins, then the entry's default when neither source gives a value;
  // the parser leaves the member empty so that the file's key can count.
  kFlagWinsThenDefault,
  kFlagOnly,  // the command line's value
  kFileOnly,  // the file's value
  // The TLS set belongs together: when the command line gives any of it, its
  // whole set replaces the file's.
  kTlsSet,
  // The token's sources have an order of their own (flag, token file flag,
  // environment, file, file's token file): merged by ChooseToken.
  kToken,
};

struct Setting {
  const char* flag = nullptr;
  const char* key = nullptr;
  Member member = {};
  std::string usage = {};
  const char* detail = nullptr;
  std::string (*default_value)() = nullptr;
  // Why a flag value cannot be used ("want text or json"); nothing when it can.
  std::optional<std::string> (*check)(const std::string& value) = nullptr;
  Merge merge = Merge::kFlagWins;
};

// The agent's settings, in the order the settings file is read.
const std::vector<Setting>& Settings();

// The setting with this flag, or null.
const Setting* FindSettingByFlag(const std::string& flag);

// The default of a kFlagWinsThenDefault text setting (empty for any other).
std::string DefaultOf(const Setting& setting);

}  // namespace corvane::agent::args
