#include "agent/args/input.h"

#include <yaml-cpp/yaml.h>

#include <sys/stat.h>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "agent/args/flag_set.h"
#include "agent/args/help.h"
#include "agent/args/version.h"
#include "agent/model/echo_text.h"
#include "agent/model/host_port.h"
#include "agent/persistence/paths.h"
#include "common/file_io.h"
#include "common/strings.h"

namespace corvane::agent::args {
namespace {

constexpr const char* kMask = "******";
constexpr unsigned kDiscoverPort = 8091;

std::vector<std::string> ListFromFlag(const std::string& value) {
  if (value.empty()) return {};
  return SplitAll(value, ',');
}

// Decodes one field; a value of the wrong shape is recorded and skipped so the
// rest of the document still counts.
class YamlReader {
 public:
  void Text(const YAML::Node& node, const char* path, std::string& out) {
    if (!node || node.IsNull()) return;
    if (!node.IsScalar()) return Problem(path, "expected a text value");
    out = node.Scalar();
  }

  void List(const YAML::Node& node, const char* path, std::vector<std::string>& out) {
    if (!node || node.IsNull()) return;
    if (!node.IsSequence()) return Problem(path, "expected a list of text values");
    std::vector<std::string> items;
    for (const auto& item : node) {
      if (!item.IsScalar() && !item.IsNull()) return Problem(path, "expected a list of text values");
      items.push_back(item.IsNull() ? std::string() : item.Scalar());
    }
    out = std::move(items);
  }

  void Bool(const YAML::Node& node, const char* path, bool& out) {
    if (!node || node.IsNull()) return;
    bool value = false;
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) return Problem(path, "expected true or false");
    out = value;
  }

  // A whole number from 0 to 1000.
  void Count(const YAML::Node& node, const char* path, unsigned& out) {
    if (!node || node.IsNull()) return;
    unsigned long value = 0;
    const std::string text = node.IsScalar() ? node.Scalar() : std::string();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 1000) {
      return Problem(path, "expected a whole number from 0 to 1000");
    }
    out = static_cast<unsigned>(value);
  }

  // config.fileOptions: a map from "ns#group[#file]" to {mode, owner, group, checkCmd, commandTimeout}.
  void Options(const YAML::Node& node, model::LocalFileOptionsMap& out) {
    if (!node || node.IsNull()) return;
    if (!node.IsMap()) return Problem("config.fileOptions", "expected a map from files or groups to options");
    for (const auto& item : node) {
      const std::string key = item.first.IsScalar() ? item.first.Scalar() : std::string();
      const std::string where = "config.fileOptions." + key;
      if (!item.second.IsMap()) {
        Problem(where.c_str(), "expected a map of mode, owner, group, checkCmd, commandTimeout");
        continue;
      }
      model::LocalFileOptions options;
      for (const auto& field : item.second) {
        const std::string name = field.first.Scalar();
        const std::string path = where + "." + name;
        if (name == "mode") {
          Text(field.second, path.c_str(), options.Mode);
        } else if (name == "owner") {
          Text(field.second, path.c_str(), options.Owner);
        } else if (name == "group") {
          Text(field.second, path.c_str(), options.Group);
        } else if (name == "checkCmd") {
          Text(field.second, path.c_str(), options.CheckCmd);
        } else if (name == "commandTimeout") {
          Text(field.second, path.c_str(), options.CommandTimeout);
        } else if (name == "backup") {
          Count(field.second, path.c_str(), options.Backup);
        } else {
          Problem(path.c_str(), "unknown option (known: mode, owner, group, checkCmd, commandTimeout, backup)");
        }
      }
      out[key] = std::move(options);
    }
  }

  // policy: {allowedPaths: [...], postCommands: all | none | [...]}
  void Policy(const YAML::Node& node, model::LocalPolicy& out) {
    if (!node || node.IsNull()) return;
    if (!node.IsMap()) return Problem("policy", "expected a map of allowedPaths and postCommands");
    for (const auto& field : node) {
      const std::string name = field.first.IsScalar() ? field.first.Scalar() : std::string();
      if (name == "allowedPaths") {
        List(field.second, "policy.allowedPaths", out.AllowedPaths);
      } else if (name == "postCommands") {
        const YAML::Node& value = field.second;
        if (value.IsScalar() && (value.Scalar() == "all" || value.Scalar() == "none")) {
          out.PostCommands =
              value.Scalar() == "all" ? model::LocalPolicy::Commands::kAll : model::LocalPolicy::Commands::kNone;
        } else if (value.IsSequence()) {
          out.PostCommands = model::LocalPolicy::Commands::kListed;
          List(value, "policy.postCommands", out.AllowedPostCommands);
        } else {
          // A policy that cannot be read must not fall back to allowing everything.
          out.PostCommands = model::LocalPolicy::Commands::kNone;
          Problem("policy.postCommands", "expected all, none or a list of commands");
        }
      } else {
        Problem(("policy." + name).c_str(), "unknown key (known: allowedPaths, postCommands)");
      }
    }
  }

  YAML::Node Child(const YAML::Node& node, const char* key) {
    if (!node || !node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    return node[key];
  }

  std::optional<std::string> problems() const { return problems_; }

 private:
  void Problem(const char* path, const char* what) {
    std::string line = std::string(path) + ": " + what;
    problems_ = problems_ ? *problems_ + "; " + line : line;
  }

  std::optional<std::string> problems_;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The part of `line` holding the value of a `token:` key, or npos.
std::pair<std::size_t, std::size_t> TokenValueSpan(const std::string& line) {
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
  explicit NodeMarks(const YAML::Node& root) { Walk(root, 0); }

  // [start, end) of each non-null token value: from its first byte to where
  // the next node outside it starts (or the end of the text).
  std::vector<std::pair<std::size_t, std::size_t>> SecretSpans(std::size_t text_size) const {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& value : secrets_) {
      const int start = value.Mark().pos;
      if (start < 0) continue;
      std::set<int> inside;
      Collect(value, inside, 0);
      const int last = inside.empty() ? start : std::max(start, *inside.rbegin());
      const auto next = starts_.upper_bound(last);
      const std::size_t end = next == starts_.end() ? text_size : static_cast<std::size_t>(*next);
      spans.emplace_back(static_cast<std::size_t>(start), std::max(end, static_cast<std::size_t>(start)));
    }
    return spans;
  }

 private:
  static constexpr int kMaxDepth = 200;

  void Walk(const YAML::Node& node, int depth) {
    if (!node.IsDefined() || depth > kMaxDepth) return;
    const int pos = node.Mark().pos;
    if (pos >= 0 && !starts_.insert(pos).second && !node.IsScalar()) return;
    if (node.IsSequence()) {
      for (const auto& item : node) Walk(item, depth + 1);
    } else if (node.IsMap()) {
      for (const auto& item : node) {
        Walk(item.first, depth + 1);
        Walk(item.second, depth + 1);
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

  std::set<int> starts_;
  std::vector<YAML::Node> secrets_;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `text` with every span replaced by the mask; the blanks and line breaks that
// end a span stay, so the next line keeps its place.
std::string MaskSpans(const std::string& text, std::vector<std::pair<std::size_t, std::size_t>> spans) {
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
  return MaskTokenInText(MaskSpans(text, NodeMarks(root).SecretSpans(text.size())), token);
}

// Text the YAML reader would not give byte positions for (a byte order mark,
// another encoding): nothing of it is echoed.
bool PositionsUnreliable(const std::string& text) {
  if (text.find('\0') != std::string::npos) return true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  return text.size() >= 2 && ((bytes[0] == 0xEF && text.size() >= 3 && bytes[1] == 0xBB && bytes[2] == 0xBF) ||
                              (bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE));
}

}  // namespace

CommandLine ParseCommandLine(const std::string& program_name, const std::vector<std::string>& args) {
  FlagSet flags(program_name);
  std::string discover, config_addresses, token, groups, files, log_level;
  model::TlsSettings tls;
  bool disable_event_report = false;
  bool once = false;
  bool version = false;
  flags.String("discover-addresses", &discover, "", "corvane discover address");
  flags.String("config-addresses", &config_addresses, "", "corvane config address");
  flags.String("config-token", &token, "", "corvane-server token");
  std::string token_file;
  flags.String("config-token-file", &token_file, "",
               "file holding the corvane-server token (kept out of the process list)");
  flags.String("config-groups", &groups, "", "subscribe to config groups, separated by ','");
  flags.String("config-files", &files, "", "subscribe to config files, separated by ','");
  std::string log_format;
  flags.String("log-level", &log_level, "", "log level");
  flags.String("log-format", &log_format, "text", "log line format: text or json (one JSON object per line)");
  flags.Bool("disable-event-report", &disable_event_report, false, "disable event report");
  flags.String("tls-ca-file", &tls.CaFile, "", "PEM CA bundle: talk TLS to the centre and verify it");
  flags.String("tls-cert-file", &tls.CertFile, "", "PEM client certificate for mutual TLS");
  flags.String("tls-key-file", &tls.KeyFile, "", "PEM key of the client certificate");
  flags.String("tls-server-name", &tls.ServerName, "", "name the centre's certificate must carry");
  bool require_tls = false;
  flags.Bool("require-tls", &require_tls, false, "refuse to reach any non-loopback address without TLS");
  flags.Bool("once", &once, false, "mirror every file and group once, run their post commands and exit");
  bool dry_run = false;
  flags.Bool("dry-run", &dry_run, false, "print what would be written, deleted or run, change nothing and exit");
  flags.Bool("version", &version, false, "print the version and exit");
  std::string settings_file, data_dir, log_dir;
  flags.String("config", &settings_file, SettingsFilePath(), "settings file");
  flags.String("data-dir", &data_dir, DefaultDataDir(), "data directory: snapshots, staging files and the lock file");
  flags.String("log-dir", &log_dir, DefaultLogDir(), "directory of the agent's log file");
  std::string metrics_address;
  flags.String("metrics-address", &metrics_address, "",
               std::string("host:port of /metrics, /healthz and /status, or none (default ") +
                   model::kDefaultMetricsAddress + ")");

  DescribeFlags(flags);
  auto parsed = flags.Parse(args);
  CommandLine result;
  switch (parsed.outcome) {
    case FlagSet::Outcome::kHelp:
      result.exit_status = 0;
      result.diagnostics = flags.Usage(/*details=*/true) + HelpEpilogue(program_name, settings_file);
      return result;
    case FlagSet::Outcome::kError:
      result.exit_status = 2;
      result.diagnostics = parsed.error + "\n" + flags.Usage();
      return result;
    case FlagSet::Outcome::kParsed:
      break;
  }
  if (auto problem = CheckParsedFlags({}, log_level, log_format)) {
    result.exit_status = 2;
    result.diagnostics = *problem + "\n" + flags.Usage();
    return result;
  }
  if (version) {
    result.exit_status = 0;
    result.output = VersionText();
    return result;
  }
  model::AgentConfig config;
  config.DiscoverAddresses = ListFromFlag(discover);
  config.ConfigAddresses = ListFromFlag(config_addresses);
  config.ConfigGroups = ListFromFlag(groups);
  config.ConfigFiles = ListFromFlag(files);
  config.Token = token;
  config.TokenFile = token_file;
  config.RequireTls = require_tls;
  config.LogLevel = log_level;
  config.LogFormat = log_format;
  config.DisableEventReport = disable_event_report;
  config.Tls = tls;
  config.Once = once;
  config.DryRun = dry_run;
  config.SettingsFile = settings_file;
  config.DataDir = data_dir;
  config.LogDir = log_dir;
  config.MetricsAddress = metrics_address;
  DeriveDiscoverAddresses(config);
  result.config = std::move(config);
  result.rest = std::move(parsed.rest);
  return result;
}

model::AgentConfig GetAgentConfigByInputArgs(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto command_line = ParseCommandLine(argc > 0 ? argv[0] : "corvane-config-agent", args);
  // Everything after the first argument that is not a flag would be ignored
  // silently ("agent stray -once" runs without -once): the agent refuses it.
  if (command_line.config && !command_line.rest.empty()) {
    command_line.config.reset();
    command_line.exit_status = 2;
    command_line.diagnostics = *CheckParsedFlags(command_line.rest, "", "text") + "\n";
  }
  if (!command_line.config) {
    std::fputs(command_line.output.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(command_line.diagnostics.c_str(), stderr);
    std::fflush(stderr);
    std::exit(command_line.exit_status);
  }
  return *command_line.config;
}

std::string SettingsFilePath() {
  return (std::filesystem::path(persistence::WorkPath()) / "config" / "corvane-config-agent.yaml")
      .lexically_normal()
      .string();
}

std::string DefaultDataDir() { return persistence::WorkPath() + "/.corvane/"; }

std::string DefaultLogDir() {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without the executable's path the log goes under the working directory.
  if (ec) return "logs";
  return (executable.parent_path().parent_path() / "logs").lexically_normal().string();
}

std::string MaskTokenInText(const std::string& text, const std::string& token) {
  std::string out;
  std::size_t start = 0;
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
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return result;

  std::string text;
  if (auto read = ReadWholeFile(path); read.ok()) {
    text = std::move(read).value();
  } else {
    result.problem = read.error().message();
  }

  model::FileConfigYaml doc;
  YamlReader reader;
  // Nothing of the text is echoed unless it parsed and every token in it is masked.
  std::string shown;
  try {
    YAML::Node root = YAML::Load(text);
    auto bootstrap = reader.Child(root, "bootstrap");
    auto server_connector = reader.Child(bootstrap, "serverConnector");
    reader.List(reader.Child(reader.Child(server_connector, "discover"), "addresses"),
                "bootstrap.serverConnector.discover.addresses", doc.Bootstrap.ServerConnector.Discover.Addresses);
    auto config_connector = reader.Child(server_connector, "config");
    reader.List(reader.Child(config_connector, "addresses"), "bootstrap.serverConnector.config.addresses",
                doc.Bootstrap.ServerConnector.Config.Addresses);
    reader.Text(reader.Child(config_connector, "token"), "bootstrap.serverConnector.config.token",
                doc.Bootstrap.ServerConnector.Config.Token);
    reader.Text(reader.Child(config_connector, "tokenFile"), "bootstrap.serverConnector.config.tokenFile",
                doc.Bootstrap.ServerConnector.Config.TokenFile);
    reader.Bool(reader.Child(server_connector, "requireTls"), "bootstrap.serverConnector.requireTls",
                doc.Bootstrap.RequireTls);
    reader.Bool(reader.Child(reader.Child(bootstrap, "eventReporter"), "disabled"), "bootstrap.eventReporter.disabled",
                doc.Bootstrap.EventReporter.Disabled);
    auto tls = reader.Child(server_connector, "tls");
    auto& tls_out = doc.Bootstrap.Tls;
    reader.Text(reader.Child(tls, "caFile"), "bootstrap.serverConnector.tls.caFile", tls_out.CaFile);
    reader.Text(reader.Child(tls, "certFile"), "bootstrap.serverConnector.tls.certFile", tls_out.CertFile);
    reader.Text(reader.Child(tls, "keyFile"), "bootstrap.serverConnector.tls.keyFile", tls_out.KeyFile);
    reader.Text(reader.Child(tls, "serverName"), "bootstrap.serverConnector.tls.serverName", tls_out.ServerName);
    auto file_config = reader.Child(root, "config");
    reader.List(reader.Child(file_config, "groups"), "config.groups", doc.Config.Groups);
    reader.List(reader.Child(file_config, "files"), "config.files", doc.Config.Files);
    reader.Options(reader.Child(file_config, "fileOptions"), doc.Config.FileOptions);
    reader.Policy(reader.Child(root, "policy"), doc.Policy);
    reader.Text(reader.Child(reader.Child(root, "metrics"), "address"), "metrics.address", doc.Metrics.Address);
    reader.Text(reader.Child(root, "repairInterval"), "repairInterval", doc.RepairInterval);
    if (reader.problems()) result.problem = *reader.problems();
    shown = PositionsUnreliable(text) ? "(the text is not shown: it is not plain UTF-8)"
                                      : MaskedSettingsText(text, root, doc.Bootstrap.ServerConnector.Config.Token);
  } catch (const YAML::Exception& e) {
    doc = model::FileConfigYaml{};
    result.problem = std::string("not valid YAML: ") + e.what();
    // A half-read document could show a token in a form no mask knows: only where the error is.
    shown = e.mark.is_null() ? "(not valid YAML, the text is not shown: " + e.msg + ")"
                             : fmt::format("(not valid YAML at line {}, column {}, the text is not shown: {})",
                                           e.mark.line + 1, e.mark.column + 1, e.msg);
  }

  result.echo = "corvane agent config:\n" + model::EchoLines(shown) + "\n";

  auto& config = result.config;
  config.DiscoverAddresses = doc.Bootstrap.ServerConnector.Discover.Addresses;
  config.ConfigAddresses = doc.Bootstrap.ServerConnector.Config.Addresses;
  config.Token = doc.Bootstrap.ServerConnector.Config.Token;
  config.TokenFile = doc.Bootstrap.ServerConnector.Config.TokenFile;
  config.RequireTls = doc.Bootstrap.RequireTls;
  config.Policy = doc.Policy;
  config.DisableEventReport = doc.Bootstrap.EventReporter.Disabled;
  config.ConfigGroups = doc.Config.Groups;
  config.ConfigFiles = doc.Config.Files;
  config.Tls = doc.Bootstrap.Tls;
  config.FileOptions = doc.Config.FileOptions;
  config.MetricsAddress = doc.Metrics.Address;
  config.RepairInterval = doc.RepairInterval;
  DeriveDiscoverAddresses(config);
  return result;
}

model::AgentConfig GetAgentConfigByYaml(const std::string& path) {
  auto settings = LoadSettingsFile(path);
  if (settings.echo) {
    std::fputs(settings.echo->c_str(), stdout);
    std::fflush(stdout);
  }
  if (settings.problem) {
    std::fprintf(stderr, "corvane agent config: %s: %s; the values not understood are ignored\n", path.c_str(),
                 settings.problem->c_str());
    std::fflush(stderr);
  }
  return settings.config;
}

void DeriveDiscoverAddresses(model::AgentConfig& config) {
  if (!config.DiscoverAddresses.empty()) return;
  for (const auto& address : config.ConfigAddresses) {
    // "[::1]:8093" must give "[::1]:8091", not what cutting at its first colon would.
    if (auto parsed = model::HostPort::Parse(address)) {
      config.DiscoverAddresses.push_back(parsed->WithPort(kDiscoverPort).Text());
    } else {
      config.DiscoverAddresses.push_back(address.substr(0, address.find(':')) + ":" + std::to_string(kDiscoverPort));
    }
  }
}

}  // namespace corvane::agent::args
