/*
 * Checks and prints the agent's settings. FirstProblem runs its checks in a fixed order and
 * returns the first failing one's message, with values shown through EchoText so that odd bytes
 * stay on one line. Validate logs that message at error level and, only when every check passes,
 * warns about a TLS key file that is open to others. ParseFileMode and ParseCommandTimeout decide
 * which option texts count as valid, and FindFileOptions looks up a file's entry before its
 * group's.
 */
#include "agent/model/agent_config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "agent/command/transport_warning.h"
#include "agent/logger/logger.h"
#include "agent/model/echo_text.h"
#include "agent/model/file_config_model.h"
#include "agent/model/host_port.h"
#include "agent/model/keys.h"
#include "common/strings.h"
#include "corvane/base/duration_text.h"

namespace corvane::agent::model {
namespace {

std::string ListText(const std::vector<std::string>& items) {
  std::string text = "[";
  // Items are separated by single spaces; an empty list gives "[]", and {"a","b"} gives "[a b]".
  for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : " ") + EchoText(items[i]);
  return text + "]";
}

// The first part that would lead out of the directory it is joined to.
std::optional<std::string> EscapingPart(const std::string& element) {
  // Each '#'-separated part is checked on its own, so "ns#../etc#f" yields "../etc" while
  // "ns#a/b#c" passes.
  for (const auto& part : SplitAll(element, '#')) {
    if (!IsContainedName(part)) return std::string(part);
  }
  return std::nullopt;
}

}  // namespace

std::string AgentConfig::String() const {
  // An empty token prints as nothing, so the log shows whether a token is set without revealing
  // its value.
  return fmt::format(
      "AgentConfig {{\n"
      "  DiscoverAddresses: {}\n"
      "  ConfigAddresses: {}\n"
      "  ConfigGroups: {}\n"
      "  ConfigFiles: {}\n"
      "  Token: {}\n"
      "  DisableEventReport: {}\n"
      "}}\n",
      ListText(DiscoverAddresses), ListText(ConfigAddresses), ListText(ConfigGroups), ListText(ConfigFiles),
      Token.empty() ? "" : "******", DisableEventReport ? "true" : "false");
}

std::optional<std::string> AgentConfig::FirstProblem() const {
  // The first failure wins, so a later problem shows only after the earlier ones are gone.
  if (DiscoverAddresses.empty()) return "DiscoverAddresses do not exist";
  if (ConfigAddresses.empty()) return "ConfigAddresses do not exist";
  if (ConfigGroups.empty() && ConfigFiles.empty()) return "ConfigGroups and ConfigFiles do not exist ";
  for (const auto& group : ConfigGroups) {
    if (!GroupKey::Parse(group)) return fmt::format("Group subscribe: {} invalid", EchoText(group));
    if (auto part = EscapingPart(group)) {
      return fmt::format("Group subscribe: {} invalid: {} must not start with \"/\" or contain \"..\"", EchoText(group),
                         EchoText(*part));
    }
  }
  for (const auto& file : ConfigFiles) {
    if (!FileKey::Parse(file)) return fmt::format("File subscribe: {} invalid", EchoText(file));
    if (auto part = EscapingPart(file)) {
      return fmt::format("File subscribe: {} invalid: {} must not start with \"/\" or contain \"..\"", EchoText(file),
                         EchoText(*part));
    }
  }
  if (!TokenFileError.empty()) return fmt::format("token file {}: {}", TokenFile, TokenFileError);
  for (const auto& path : Policy.AllowedPaths) {
    if (path.empty() || path.front() != '/') {
      return fmt::format("policy.allowedPaths: {} is not an absolute path", EchoText(path));
    }
  }
  // Any TLS setting skips this check; otherwise every address PlaintextRemoteAddresses returns is
  // listed in the message.
  if (RequireTls && !Tls.Enabled()) {
    const auto plaintext = command::PlaintextRemoteAddresses(ConfigAddresses, DiscoverAddresses, false);
    if (!plaintext.empty()) {
      return fmt::format("requireTls is set but these addresses would be reached without TLS: {}", ListText(plaintext));
    }
  }
  // True when exactly one of the two is set.
  if (Tls.CertFile.empty() != Tls.KeyFile.empty()) {
    return "TLS client certificate and key must be given together";
  }
  for (const auto& [what, path] : {std::pair{"CA file", &Tls.CaFile}, std::pair{"certificate file", &Tls.CertFile},
                                   std::pair{"key file", &Tls.KeyFile}}) {
    // Empty paths are skipped; access tests readability with the process's real user and group
    // ids, at check time only.
    if (!path->empty() && ::access(path->c_str(), R_OK) != 0) {
      return fmt::format("TLS {} {} cannot be read", what, *path);
    }
  }
  if (!RepairInterval.empty() && !ParseCommandTimeout(RepairInterval)) {
    return fmt::format("repairInterval {} is not a positive duration such as 10m", EchoText(RepairInterval));
  }
  // Empty and "none" skip the check; an address that parses but has no port is refused as well.
  if (!MetricsAddress.empty() && MetricsAddress != kMetricsOff) {
    const auto address = HostPort::Parse(MetricsAddress);
    if (!address || !address->Port) {
      return fmt::format("metrics address {} is neither host:port nor {}", EchoText(MetricsAddress), kMetricsOff);
    }
  }
  for (const auto& [key, options] : FileOptions) {
    // A key may name a whole group or a single file, matching the two lookups in FindFileOptions.
    if (!GroupKey::Parse(key) && !FileKey::Parse(key)) {
      return fmt::format("fileOptions: {} is neither namespace#group nor namespace#group#file", key);
    }
    if (!options.Mode.empty() && !ParseFileMode(options.Mode)) {
      return fmt::format("fileOptions: {}: mode {} is not an octal permission such as 0640", key, options.Mode);
    }
    if (!options.CommandTimeout.empty() && !ParseCommandTimeout(options.CommandTimeout)) {
      return fmt::format("fileOptions: {}: commandTimeout {} is not a positive duration such as 90s", key,
                         options.CommandTimeout);
    }
  }
  return std::nullopt;
}

std::optional<unsigned> ParseFileMode(const std::string& text) {
  // Five digits allow a leading zero before four, e.g. "04755"; "0640" gives 6*64+4*8 = 416, while
  // "77777" passes the digit test but exceeds 07777.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  if (mode > 07777) return std::nullopt;
  return mode;
}

std::optional<std::chrono::milliseconds> ParseCommandTimeout(const std::string& text) {
  auto parsed = ParseGoDuration(text);
  // Anything under 1 ms, zero and negatives included, is refused; the cast then truncates, e.g.
  // 1.5 ms gives 1 ms.
  if (!parsed.ok() || *parsed < std::chrono::milliseconds(1)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*parsed);
}

void WarnAboutOpenKeyFile(logger::Logger& log, const TlsSettings& tls) {
  struct stat st {};
  // An unset key file, or one that stat cannot read, logs nothing.
  if (tls.KeyFile.empty() || ::stat(tls.KeyFile.c_str(), &st) != 0) return;
  // Any group or other bit counts: mode 0644 leaves 044 and warns, printed as 0644, while 0600
  // stays quiet.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
  log.Warnf("TLS key file {} is open to others (mode {:04o}): it should be readable by its owner only (chmod 600)",
            tls.KeyFile, st.st_mode & 07777);
}

const LocalFileOptions* FindFileOptions(const LocalFileOptionsMap& options, const std::string& ns,
                                        const std::string& group, const std::string& file_name) {
  // The file's own entry wins over its group's, even when the group entry sets fields the file
  // entry leaves empty.
  if (auto it = options.find(FileKey{ns, group, file_name}.Text()); it != options.end()) return &it->second;
  if (auto it = options.find(GroupKey{ns, group}.Text()); it != options.end()) return &it->second;
  return nullptr;
}

bool AgentConfig::Validate(logger::Logger& log) const {
  auto problem = FirstProblem();
  if (problem) {
    log.Errorf("{}", *problem);
    return false;
  }
  // The key warning runs only after every check passes, so unusable settings log just the one
  // error.
  WarnAboutOpenKeyFile(log, Tls);
  return true;
}

}  // namespace corvane::agent::model
