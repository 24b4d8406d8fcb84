// FlagSet: single-dash command-line flags with the conventional parsing rules
// and messages operators know from Go tools:
//
//   -name value   -name=value   --name value   -bool   -bool=false
//
// Parsing stops at the first argument that is not a flag or after a bare
// "--". An undefined flag fails with "flag provided but not defined: -name";
// "-h" and "-help" (when not defined) ask for the usage text.
//
//   FlagSet flags("corvane-config-agent");
//   std::string level;
//   flags.String("log-level", &level, "", "log level");
//   auto parsed = flags.Parse(args);
#pragma once

#include <map>
#include <string>
#include <vector>

namespace corvane::agent::args {

class FlagSet {
 public:
  explicit FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

  void String(const std::string& name, std::string* target, const std::string& default_value, const std::string& usage);
  void Bool(const std::string& name, bool* target, bool default_value, const std::string& usage);

  enum class Outcome { kParsed, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kParsed;
    std::string error;              // the failure's message for kError
    std::vector<std::string> rest;  // arguments after the flags
  };
  ParseResult Parse(const std::vector<std::string>& args);

  // A further line for `name` that only the full help shows (its format, its default's meaning).
  void Detail(const std::string& name, const std::string& text);

  // The default the usage text shows for `name` when the value itself is
  // resolved later (after the settings file) and the flag starts empty.
  void ShownDefault(const std::string& name, const std::string& text);

  // "Usage of <program>:" followed by every flag in name order; with
  // `details`, each flag's detail line follows its usage.
  std::string Usage(bool details = false) const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string* text_target = nullptr;
    bool* bool_target = nullptr;
    std::string default_text;
    std::string usage;
    std::string detail;
  };

  std::string program_name_;
  std::map<std::string, Flag> flags_;
};

}  // namespace corvane::agent::args
