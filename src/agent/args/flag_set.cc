/*
 * Parses single- and double-dash flags into caller-owned variables registered through String and
 * Bool, and renders their usage text. Registration writes each default into its target at once and
 * keeps a Flag entry in a name-ordered map. Parse then overwrites targets as flags appear and
 * returns whatever follows the flags. Detail and ShownDefault change only what Usage prints, so
 * they must come after the same name is registered.
 */
#include "agent/args/flag_set.h"

#include <fmt/format.h>

#include <optional>

namespace corvane::agent::args {
namespace {

// Only these twelve exact spellings count; anything else, such as "yes" or "TrUe", gives nullopt,
// which Parse reports as an invalid boolean.
std::optional<bool> ParseBool(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

// Escapes only double quotes and backslashes before wrapping, so say x"y comes out as "say x\"y"
// inside quotes.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The target holds the default from this point on, so it keeps it when Parse never meets the flag;
// registering a name again replaces its entry.
void FlagSet::String(const std::string& name, std::string* target, const std::string& default_value,
                     const std::string& usage) {
  *target = default_value;
  flags_[name] =
      Flag{.is_bool = false, .text_target = target, .default_text = default_value, .usage = usage, .detail = {}};
}

// For booleans the default is kept only as text, and Usage mentions it only when it is "true".
void FlagSet::Bool(const std::string& name, bool* target, bool default_value, const std::string& usage) {
  *target = default_value;
  flags_[name] = Flag{.is_bool = true,
                      .bool_target = target,
                      .default_text = default_value ? "true" : "false",
                      .usage = usage,
                      .detail = {}};
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult result;
  std::size_t i = 0;
  // Returns a copy of the partly filled result marked as kError, so every failure stops parsing at
  // once.
  auto fail = [&](std::string message) {
    result.outcome = Outcome::kError;
    result.error = std::move(message);
    return result;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading dash ends the flags and stays in rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    // Rejects forms such as "---x", "-=x" and "--=" before any value is read.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));
    ++i;

    std::optional<std::string> value;
    // Splits at the first '=', so "-a=b=c" gives name "a" and value "b=c"; an empty value after
    // '=' is kept as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is reported only when no flag of that name is registered.
      if (name == "help" || name == "h") {
        result.outcome = Outcome::kHelp;
        return result;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& flag = it->second;
    if (flag.is_bool) {
      // A boolean never takes the next argument: "-once false" sets once to true and stops at
      // "false", which becomes the first rest element.
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed) return fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
        *flag.bool_target = *parsed;
      } else {
        *flag.bool_target = true;
      }
      continue;
    }
    if (!value) {
      if (i >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken even if it starts with a dash: "-log-level -once" sets the
      // level to "-once".
      value = args[i++];
    }
    *flag.text_target = *value;
  }
  // i counts every consumed argument, including a bare "--", so rest holds only what follows.
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

void FlagSet::Detail(const std::string& name, const std::string& text) {
  if (auto it = flags_.find(name); it != flags_.end()) it->second.detail = text;
}

void FlagSet::ShownDefault(const std::string& name, const std::string& text) {
  if (auto it = flags_.find(name); it != flags_.end()) it->second.default_text = text;
}

std::string FlagSet::Usage(bool details) const {
  std::string out = fmt::format("Usage of {}:\n", program_name_);
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (!flag.is_bool) line += " string";
    // Only a one-letter boolean ("  -x" is 4 characters) keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = flag.usage;
    // Each inserted "\n    \t" is 6 characters; stepping 6 moves past it so the new break is not
    // found again.
    for (std::size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6) {
      usage.replace(pos, 1, "\n    \t");
    }
    line += usage;
    // An empty string default shows nothing, which is why ShownDefault can supply the text.
    if (!flag.is_bool && !flag.default_text.empty()) line += fmt::format(" (default {})", Quote(flag.default_text));
    if (flag.is_bool && flag.default_text == "true") line += " (default true)";
    out += line + "\n";
    if (details && !flag.detail.empty()) out += "    \t" + flag.detail + "\n";
  }
  return out;
}

}  // namespace corvane::agent::args
