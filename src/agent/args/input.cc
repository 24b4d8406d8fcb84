/*
 * Turns the command line and the YAML settings file into model::AgentConfig values, both driven by
 * the Settings() table, whose entries give a flag name, a file key, a member, a merge rule and an
 * optional check. ParseCommandLine registers one flag per entry, parses, validates text values and
 * then splits list flags. LoadSettingsFile decodes each key through YamlReader, which collects
 * shape problems instead of failing, and builds an echo of the file with token values masked. Both
 * finish by deriving discover addresses.
 */
#include "agent/args/input.h"

#include <yaml-cpp/yaml.h>

#include <sys/stat.h>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "agent/args/flag_set.h"
#include "agent/args/help.h"
#include "agent/args/settings_table.h"
#include "agent/args/version.h"
#include "agent/model/echo_text.h"
#include "agent/model/host_port.h"
#include "agent/persistence/paths.h"
#include "common/file_io.h"
#include "common/strings.h"

namespace corvane::agent::args {
namespace {

// Six characters long; MaskTokenInText steps past it by exactly that length.
constexpr const char* kMask = "******";
// Port given to every derived discover address.
constexpr unsigned kDiscoverPort = 8091;

std::vector<std::string> ListFromFlag(const std::string& value) {
  // An empty flag gives an empty list, not one empty element.
  if (value.empty()) return {};
  return SplitAll(value, ',');
}

// Decodes one field; a value of the wrong shape is recorded and skipped so the
// rest of the document still counts.
class YamlReader {
 public:
  // Reads the node of one setting into its member, by the member's type.
  void Read(const YAML::Node& node, const std::string& path, std::string& out) { Text(node, path, out); }
  void Read(const YAML::Node& node, const std::string& path, std::vector<std::string>& out) { List(node, path, out); }
  void Read(const YAML::Node& node, const std::string& path, bool& out) { Bool(node, path, out); }
  void Read(const YAML::Node& node, const std::string& path, model::LocalFileOptionsMap& out) {
    Options(node, path, out);
  }
  void Read(const YAML::Node& node, const std::string& path, model::LocalPolicy& out) { Policy(node, path, out); }

  // The node at a dotted path ("metrics.address"); undefined when any part is missing.
  YAML::Node At(const YAML::Node& node, std::string_view path) {
    // "metrics.address" looks up "metrics" and then recurses on "address"; Child yields undefined
    // for a missing or non-map part, so the rest of the path stays undefined.
    const auto dot = path.find('.');
    YAML::Node child = Child(node, std::string(path.substr(0, dot)).c_str());
    if (dot == std::string_view::npos) return child;
    return At(child, path.substr(dot + 1));
  }

  void Text(const YAML::Node& node, const std::string& path, std::string& out) {
    // An absent or null node leaves the member untouched, so it keeps its earlier value.
    if (!node || node.IsNull()) return;
    if (!node.IsScalar()) return Problem(path, "expected a text value");
    out = node.Scalar();
  }

  void List(const YAML::Node& node, const std::string& path, std::vector<std::string>& out) {
    if (!node || node.IsNull()) return;
    if (!node.IsSequence()) return Problem(path, "expected a list of text values");
    std::vector<std::string> items;
    for (const auto& item : node) {
      // One non-scalar item rejects the whole list and leaves out unchanged; null items become
      // empty strings.
      if (!item.IsScalar() && !item.IsNull()) return Problem(path, "expected a list of text values");
      items.push_back(item.IsNull() ? std::string() : item.Scalar());
    }
    out = std::move(items);
  }

  void Bool(const YAML::Node& node, const std::string& path, bool& out) {
    if (!node || node.IsNull()) return;
    bool value = false;
    // Accepts what yaml-cpp's bool conversion accepts; on failure out keeps its value.
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) return Problem(path, "expected true or false");
    out = value;
  }

  // A whole number from 0 to 1000.
  void Count(const YAML::Node& node, const std::string& path, unsigned& out) {
    if (!node || node.IsNull()) return;
    unsigned long value = 0;
    const std::string text = node.IsScalar() ? node.Scalar() : std::string();
    // from_chars allows no sign or blanks, so "12abc" fails the end check, "1001" fails the range
    // and a map or list gives empty text and fails.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 1000) {
      return Problem(path, "expected a whole number from 0 to 1000");
    }
    out = static_cast<unsigned>(value);
  }

  // config.fileOptions: a map from "ns#group[#file]" to {mode, owner, group, checkCmd, commandTimeout}.
  void Options(const YAML::Node& node, const std::string& at, model::LocalFileOptionsMap& out) {
    if (!node || node.IsNull()) return;
    if (!node.IsMap()) return Problem(at, "expected a map from files or groups to options");
    for (const auto& item : node) {
      // A key that is not a scalar is filed under an empty name.
      const std::string key = item.first.IsScalar() ? item.first.Scalar() : std::string();
      const std::string where = at + "." + key;
      // A malformed entry is reported and skipped; the other entries are still decoded.
      if (!item.second.IsMap()) {
        Problem(where, "expected a map of mode, owner, group, checkCmd, commandTimeout");
        continue;
      }
      model::LocalFileOptions options;
      for (const auto& field : item.second) {
        const std::string name = field.first.Scalar();
        const std::string path = where + "." + name;
        if (name == "mode") {
          Text(field.second, path, options.Mode);
        } else if (name == "owner") {
          Text(field.second, path, options.Owner);
        } else if (name == "group") {
          Text(field.second, path, options.Group);
        } else if (name == "checkCmd") {
          Text(field.second, path, options.CheckCmd);
        } else if (name == "commandTimeout") {
          Text(field.second, path, options.CommandTimeout);
        } else if (name == "backup") {
          Count(field.second, path, options.Backup);
        } else {
          Problem(path, "unknown option (known: mode, owner, group, checkCmd, commandTimeout, backup)");
        }
      }
      // Assigns the decoded options to the key, replacing any earlier entry for it.
      out[key] = std::move(options);
    }
  }

  // policy: {allowedPaths: [...], postCommands: all | none | [...]}
  void Policy(const YAML::Node& node, const std::string& at, model::LocalPolicy& out) {
    if (!node || node.IsNull()) return;
    if (!node.IsMap()) return Problem(at, "expected a map of allowedPaths and postCommands");
    for (const auto& field : node) {
      const std::string name = field.first.IsScalar() ? field.first.Scalar() : std::string();
      if (name == "allowedPaths") {
        List(field.second, at + ".allowedPaths", out.AllowedPaths);
      } else if (name == "postCommands") {
        const YAML::Node& value = field.second;
        // Only the exact words "all" and "none" are accepted here.
        if (value.IsScalar() && (value.Scalar() == "all" || value.Scalar() == "none")) {
          out.PostCommands =
              value.Scalar() == "all" ? model::LocalPolicy::Commands::kAll : model::LocalPolicy::Commands::kNone;
        } else if (value.IsSequence()) {
          // Set before the list is read, so a list with a bad item leaves kListed with the earlier
          // AllowedPostCommands.
          out.PostCommands = model::LocalPolicy::Commands::kListed;
          List(value, at + ".postCommands", out.AllowedPostCommands);
        } else {
          // A policy that cannot be read must not fall back to allowing everything.
          out.PostCommands = model::LocalPolicy::Commands::kNone;
          Problem(at + ".postCommands", "expected all, none or a list of commands");
        }
      } else {
        Problem(at + "." + name, "unknown key (known: allowedPaths, postCommands)");
      }
    }
  }

  YAML::Node Child(const YAML::Node& node, const char* key) {
    // Indexing only maps means a path through a scalar, e.g. "a.b" where a is text, gives
    // undefined instead of a lookup on a scalar.
    if (!node || !node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    return node[key];
  }

  std::optional<std::string> problems() const { return problems_; }

 private:
  void Problem(const std::string& path, const char* what) {
    std::string line = path + ": " + what;
    // Problems accumulate joined by "; ", e.g. "a: expected true or false; b: expected a text
    // value".
    problems_ = problems_ ? *problems_ + "; " + line : line;
  }

  std::optional<std::string> problems_;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The part of `line` holding the value of a `token:` key, or npos.
std::pair<std::size_t, std::size_t> TokenValueSpan(const std::string& line) {
  // Skips indentation and an optional "- " list marker, then accepts token, "token" or 'token'
  // followed by optional blanks and a colon.
  std::size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (line.compare(i, 2, "- ") == 0) i += 2;
  while (i < line.size() && IsBlank(line[i])) ++i;
  std::size_t key_end = std::string::npos;
  for (const char* key : {"token", "\"token\"", "'token'"}) {
    if (line.compare(i, std::char_traits<char>::length(key), key) == 0) {
      key_end = i + std::char_traits<char>::length(key);
      break;
    }
  }
  if (key_end == std::string::npos) return {std::string::npos, 0};
  std::size_t j = key_end;
  while (j < line.size() && IsBlank(line[j])) ++j;
  if (j >= line.size() || line[j] != ':') return {std::string::npos, 0};
  ++j;
  // The colon must be followed by a blank or the end, so "token:abc" and "tokens: x" are not
  // matched.
  if (j < line.size() && !IsBlank(line[j])) return {std::string::npos, 0};
  while (j < line.size() && IsBlank(line[j])) ++j;
  std::size_t end = line.size();
  while (end > j && (IsBlank(line[end - 1]) || line[end - 1] == '\r')) --end;
  if (end <= j) return {std::string::npos, 0};
  return {j, end - j};
}

// Where each node of the document starts, and the nodes holding a `token`
// value. Nodes shared through aliases are walked once, so a document of
// nested aliases cannot make this exponential.
class NodeMarks {
 public:
  // Walks the whole document once at construction; SecretSpans later only reads the results.
  explicit NodeMarks(const YAML::Node& root) { Walk(root, 0); }

  // [start, end) of each non-null token value: from its first byte to where
  // the next node outside it starts (or the end of the text).
  std::vector<std::pair<std::size_t, std::size_t>> SecretSpans(std::size_t text_size) const {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& value : secrets_) {
      const int start = value.Mark().pos;
      // A negative position means the reader gave none; such a value is left for the text-based
      // masking.
      if (start < 0) continue;
      std::set<int> inside;
      Collect(value, inside, 0);
      // The span runs past the last node inside the value to the next node start, so for "token:
      // abc\nother: 1" it is [7, 11).
      const int last = inside.empty() ? start : std::max(start, *inside.rbegin());
      const auto next = starts_.upper_bound(last);
      const std::size_t end = next == starts_.end() ? text_size : static_cast<std::size_t>(*next);
      // Keeps end no smaller than start.
      spans.emplace_back(static_cast<std::size_t>(start), std::max(end, static_cast<std::size_t>(start)));
    }
    return spans;
  }

 private:
  // Caps recursion on deeply nested documents; deeper nodes are neither recorded nor searched.
  static constexpr int kMaxDepth = 200;

  void Walk(const YAML::Node& node, int depth) {
    if (!node.IsDefined() || depth > kMaxDepth) return;
    const int pos = node.Mark().pos;
    // A second visit to a non-scalar position is an alias of a node already walked, so it is not
    // descended again.
    if (pos >= 0 && !starts_.insert(pos).second && !node.IsScalar()) return;
    if (node.IsSequence()) {
      for (const auto& item : node) Walk(item, depth + 1);
    } else if (node.IsMap()) {
      for (const auto& item : node) {
        Walk(item.first, depth + 1);
        Walk(item.second, depth + 1);
        // Matches a token key at any depth, not only at the top; a null value is skipped.
        if (item.first.IsScalar() && item.first.Scalar() == "token" && item.second.IsDefined() &&
            !item.second.IsNull()) {
          secrets_.push_back(item.second);
        }
      }
    }
  }

  static void Collect(const YAML::Node& node, std::set<int>& out, int depth) {
    if (!node.IsDefined() || depth > kMaxDepth) return;
    const int pos = node.Mark().pos;
    // The same de-duplication as Walk, per value, so aliases inside a token value are counted
    // once.
    if (pos >= 0 && !out.insert(pos).second && !node.IsScalar()) return;
    if (node.IsSequence()) {
      for (const auto& item : node) Collect(item, out, depth + 1);
    } else if (node.IsMap()) {
      for (const auto& item : node) {
        Collect(item.first, out, depth + 1);
        Collect(item.second, out, depth + 1);
      }
    }
  }

  // Byte positions of every node, ordered so upper_bound finds the next node start.
  std::set<int> starts_;
  // The token value nodes in walk order.
  std::vector<YAML::Node> secrets_;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `text` with every span replaced by the mask; the blanks and line breaks that
// end a span stay, so the next line keeps its place.
std::string MaskSpans(const std::string& text, std::vector<std::pair<std::size_t, std::size_t>> spans) {
  // Sorted by start so overlapping spans are clipped against what is already written.
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t done = 0;
  for (auto [start, end] : spans) {
    start = std::max(start, done);
    end = std::min(end, text.size());
    if (start >= end) continue;
    std::size_t kept = end;
    while (kept > start && IsSpace(text[kept - 1])) --kept;
    out.append(text, done, start - done);
    out += kMask;
    out.append(text, kept, end - kept);
    done = end;
  }
  out.append(text, std::min(done, text.size()), std::string::npos);
  return out;
}

// The echo of a file that parsed: its text with every token value masked,
// whatever its YAML form (plain, quoted, folded over lines, in a flow map).
std::string MaskedSettingsText(const std::string& text, const YAML::Node& root, const std::string& token) {
  // Masks by node positions first, then line by line and by the literal token, for forms the
  // positions miss.
  return MaskTokenInText(MaskSpans(text, NodeMarks(root).SecretSpans(text.size())), token);
}

// Text the YAML reader would not give byte positions for (a byte order mark,
// another encoding): nothing of it is echoed.
bool PositionsUnreliable(const std::string& text) {
  // A NUL byte anywhere, or one of three leading byte sequences, makes the text unfit for echoing.
  if (text.find('\0') != std::string::npos) return true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  return text.size() >= 2 && ((bytes[0] == 0xEF && text.size() >= 3 && bytes[1] == 0xBB && bytes[2] == 0xBF) ||
                              (bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE));
}

}  // namespace

CommandLine ParseCommandLine(const std::string& program_name, const std::vector<std::string>& args) {
  FlagSet flags(program_name);
  model::AgentConfig config;
  // List flags as given; split at ',' once parsed.
  std::map<std::string, std::string> list_text;
  for (const auto& setting : Settings()) {
    if (setting.flag == nullptr) continue;
    const std::string name = setting.flag;
    // The default text is computed only when the entry supplies a function.
    const std::string default_text = setting.default_value != nullptr ? setting.default_value() : std::string();
    std::visit(
        [&](const auto& field) {
          using T = std::decay_t<decltype(field.Of(config))>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (setting.merge == Merge::kFlagWinsThenDefault) {
              // Left empty so that the settings file's key can still give it.
              flags.String(name, &field.Of(config), "", setting.usage);
              // The usage shows the default even though the variable starts empty.
              flags.ShownDefault(name, default_text);
            } else {
              flags.String(name, &field.Of(config), default_text, setting.usage);
            }
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            // List flags bind to list_text entries; std::map keeps element addresses stable while
            // later entries are inserted.
            flags.String(name, &list_text[name], default_text, setting.usage);
          } else if constexpr (std::is_same_v<T, bool>) {
            // Boolean flags always start false, whatever the table's default text.
            flags.Bool(name, &field.Of(config), false, setting.usage);
          }
        },
        setting.member);
    if (setting.detail != nullptr) flags.Detail(name, setting.detail);
  }
  bool version = false;
  flags.Bool("version", &version, false, "print the version and exit");

  auto parsed = flags.Parse(args);
  CommandLine result;
  switch (parsed.outcome) {
    case FlagSet::Outcome::kHelp:
      result.exit_status = 0;
      // config.SettingsFile holds whatever the flags before -h stored, or its registered default.
      result.diagnostics = flags.Usage(/*details=*/true) + HelpEpilogue(program_name, config.SettingsFile);
      return result;
    case FlagSet::Outcome::kError:
      // Status 2 with the short usage, without detail lines or the epilogue.
      result.exit_status = 2;
      result.diagnostics = parsed.error + "\n" + flags.Usage();
      return result;
    case FlagSet::Outcome::kParsed:
      break;
  }
  for (const auto& setting : Settings()) {
    // Only text members with a check are validated; the first failing value stops with status 2.
    if (setting.flag == nullptr || setting.check == nullptr) continue;
    const auto* field = std::get_if<Field<std::string>>(&setting.member);
    if (field == nullptr) continue;
    if (auto why = setting.check(field->Of(config))) {
      result.exit_status = 2;
      result.diagnostics = fmt::format("invalid value \"{}\" for flag -{}: {}", field->Of(config), setting.flag, *why) +
                           "\n" + flags.Usage();
      return result;
    }
  }
  // Comes after validation, so an invalid checked value fails even alongside -version.
  if (version) {
    result.exit_status = 0;
    result.output = VersionText();
    return result;
  }
  for (const auto& setting : Settings()) {
    if (const auto* field = std::get_if<Field<std::vector<std::string>>>(&setting.member);
        field != nullptr && setting.flag != nullptr) {
      // Splits only after a successful parse, so a -h or error return never needs the lists.
      field->Of(config) = ListFromFlag(list_text[setting.flag]);
    }
  }
  // Runs after the lists are set, so discover addresses come from the given configuration
  // addresses.
  DeriveDiscoverAddresses(config);
  result.config = std::move(config);
  result.rest = std::move(parsed.rest);
  return result;
}

model::AgentConfig GetAgentConfigByInputArgs(int argc, char** argv) {
  // argv[0] is skipped; with argc 0 the arguments are empty and a fixed program name is used.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto command_line = ParseCommandLine(argc > 0 ? argv[0] : "corvane-config-agent", args);
  // Everything after the first argument that is not a flag would be ignored
  // silently ("agent stray -once" runs without -once): the agent refuses it.
  if (command_line.config && !command_line.rest.empty()) {
    // Dropping the config sends the refusal down the exit path below with status 2.
    command_line.config.reset();
    command_line.exit_status = 2;
    command_line.diagnostics = *CheckParsedFlags(command_line.rest) + "\n";
  }
  if (!command_line.config) {
    // Version text goes to standard output and help or errors to standard error before the process
    // exits with the chosen status.
    std::fputs(command_line.output.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(command_line.diagnostics.c_str(), stderr);
    std::fflush(stderr);
    std::exit(command_line.exit_status);
  }
  return *command_line.config;
}

std::string SettingsFilePath() {
  // The settings file sits under the working directory's config folder, normalized.
  return (std::filesystem::path(persistence::CurrentDirs().work_path) / "config" / "corvane-config-agent.yaml")
      .lexically_normal()
      .string();
}

std::string DefaultDataDir() { return persistence::CurrentDirs().data_path; }

std::string DefaultLogDir() {
  std::error_code ec;
  // On Linux /proc/self/exe gives the running executable's path.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without the executable's path the log goes under the working directory.
  if (ec) return "logs";
  // An executable at /opt/x/bin/agent gives /opt/x/logs.
  return (executable.parent_path().parent_path() / "logs").lexically_normal().string();
}

std::string MaskTokenInText(const std::string& text, const std::string& token) {
  std::string out;
  std::size_t start = 0;
  // The `<=` lets text ending in a newline process the empty last line, so the number of line
  // breaks is kept.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    auto [pos, len] = TokenValueSpan(line);
    if (pos != std::string::npos) line.replace(pos, len, kMask);
    out += line;
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  // A token written in another form (a flow map, a block scalar) must not show either.
  if (!token.empty()) {
    for (std::size_t pos = 0; (pos = out.find(token, pos)) != std::string::npos; pos += 6) {
      out.replace(pos, token.size(), kMask);
    }
  }
  return out;
}

SettingsFile LoadSettingsFile(const std::string& path) {
  SettingsFile result;
  struct stat st {};
  // Only a missing file returns the empty result without problem or echo; any other failure
  // reaches the read and is reported.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return result;

  std::string text;
  if (auto read = ReadWholeFile(path); read.ok()) {
    text = std::move(read).value();
  } else {
    // The text stays empty, parses to a null document and leaves every member at its default.
    result.problem = read.error().message();
  }

  auto& config = result.config;
  YamlReader reader;
  // Nothing of the text is echoed unless it parsed and every token in it is masked.
  std::string shown;
  try {
    YAML::Node root = YAML::Load(text);
    for (const auto& setting : Settings()) {
      // Settings without a key are flag-only.
      if (setting.key == nullptr) continue;
      const YAML::Node node = reader.At(root, setting.key);
      std::visit([&](const auto& field) { reader.Read(node, setting.key, field.Of(config)); }, setting.member);
    }
    // Shape problems replace any read error in the message.
    if (reader.problems()) result.problem = *reader.problems();
    shown = PositionsUnreliable(text) ? "(the text is not shown: it is not plain UTF-8)"
                                      : MaskedSettingsText(text, root, config.Token);
  } catch (const YAML::Exception& e) {
    // Everything decoded before the throw is discarded, so a broken file contributes no values.
    config = model::AgentConfig{};
    result.problem = std::string("not valid YAML: ") + e.what();
    // A half-read document could show a token in a form no mask knows: only where the error is.
    shown = e.mark.is_null() ? "(not valid YAML, the text is not shown: " + e.msg + ")"
                             : fmt::format("(not valid YAML at line {}, column {}, the text is not shown: {})",
                                           e.mark.line + 1, e.mark.column + 1, e.msg);
  }

  // The echo is set whenever the file exists, including when it failed to parse.
  result.echo = "corvane agent config:\n" + model::EchoLines(shown) + "\n";

  DeriveDiscoverAddresses(config);
  return result;
}

model::AgentConfig GetAgentConfigByYaml(const std::string& path) {
  // Problems are reported but not fatal: the values that decoded are still returned.
  auto settings = LoadSettingsFile(path);
  ShowSettingsFile(path, settings);
  return settings.config;
}

void ShowSettingsFile(const std::string& path, const SettingsFile& settings) {
  if (settings.echo) {
    std::fputs(settings.echo->c_str(), stdout);
    std::fflush(stdout);
  }
  if (settings.problem) {
    std::fprintf(stderr, "corvane agent config: %s: %s; the values not understood are ignored\n", path.c_str(),
                 settings.problem->c_str());
    std::fflush(stderr);
  }
}

void DeriveDiscoverAddresses(model::AgentConfig& config) {
  // Addresses given explicitly are kept as they are.
  if (!config.DiscoverAddresses.empty()) return;
  for (const auto& address : config.ConfigAddresses) {
    // "[::1]:8093" must give "[::1]:8091", not what cutting at its first colon would.
    if (auto parsed = model::HostPort::Parse(address)) {
      config.DiscoverAddresses.push_back(parsed->WithPort(kDiscoverPort).Text());
    } else {
      // An address that does not parse keeps its text up to the first colon, so "bad" becomes
      // "bad:8091".
      config.DiscoverAddresses.push_back(address.substr(0, address.find(':')) + ":" + std::to_string(kDiscoverPort));
    }
  }
}

}  // namespace corvane::agent::args
