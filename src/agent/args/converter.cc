#include "agent/args/converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/logger/logger.h"
#include "common/strings.h"
#include "common/sys_error.h"
#include "common/unique_fd.h"

namespace corvane::agent::args {
namespace {

const std::vector<std::string>& FirstNonEmpty(const std::vector<std::string>& cmd,
                                              const std::vector<std::string>& file) {
  return cmd.empty() ? file : cmd;
}

constexpr std::size_t kMaxTokenFileSize = 64 * 1024;

// The token in `path`: its one line, without the surrounding blanks. A file
// others may read is pointed out, since the token is as secret as a key.
Result<std::string> ReadTokenFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", path, errno).message());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno).message());
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  if (st.st_size > static_cast<off_t>(kMaxTokenFileSize)) return Fail("larger than a token can be (64 KiB)");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", path, errno).message());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return Fail("it is empty");
  const auto last = text.find_last_not_of(" \t\r\n");
  text = text.substr(first, last - first + 1);
  if (text.find_first_of("\r\n") != std::string::npos) return Fail("it holds more than one line");
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    logger::Warnf("token file {} is open to others (mode {:04o}): it should be readable by its owner only (chmod 600)",
                  path, st.st_mode & 07777);
  }
  return text;
}

}  // namespace

void ChooseToken(const model::AgentConfig& cmd, const model::AgentConfig& file, const char* environment,
                 model::AgentConfig& merged) {
  merged.Token.clear();
  merged.TokenFile.clear();
  merged.TokenFileError.clear();
  std::string from_file;
  if (!cmd.Token.empty()) {
    merged.Token = cmd.Token;
    logger::Warnf(
        "the token given with -config-token shows in the process list to every user of this host; "
        "give it with -config-token-file or the environment variable {} instead",
        kTokenVariable);
    return;
  }
  if (!cmd.TokenFile.empty()) {
    from_file = cmd.TokenFile;
  } else if (environment != nullptr && *environment != '\0') {
    merged.Token = environment;
    logger::Infof("token taken from the environment variable {}", kTokenVariable);
    return;
  } else if (!file.Token.empty()) {
    merged.Token = file.Token;
    return;
  } else {
    from_file = file.TokenFile;
  }
  if (from_file.empty()) return;
  merged.TokenFile = from_file;
  auto read = ReadTokenFile(from_file);
  if (!read.ok()) {
    merged.TokenFileError = read.error().message();
    return;
  }
  merged.Token = std::move(read).value();
  logger::Infof("token read from the file {}", from_file);
}

model::AgentConfig SortAgentConfig(const model::AgentConfig& cmd, const model::AgentConfig& file) {
  logger::Infof("cmdArgs: {}", cmd.String());
  logger::Infof("fileArgs: {}", file.String());
  model::AgentConfig merged;
  merged.DiscoverAddresses = FirstNonEmpty(cmd.DiscoverAddresses, file.DiscoverAddresses);
  merged.ConfigAddresses = FirstNonEmpty(cmd.ConfigAddresses, file.ConfigAddresses);
  merged.ConfigGroups = FirstNonEmpty(cmd.ConfigGroups, file.ConfigGroups);
  merged.ConfigFiles = FirstNonEmpty(cmd.ConfigFiles, file.ConfigFiles);
  ChooseToken(cmd, file, std::getenv(kTokenVariable), merged);
  merged.RequireTls = cmd.RequireTls || file.RequireTls;
  merged.Policy = file.Policy;
  merged.DisableEventReport = cmd.DisableEventReport || file.DisableEventReport;
  // TLS settings belong together: the command line's set replaces the file's whole.
  merged.Tls = cmd.Tls.Enabled() ? cmd.Tls : file.Tls;
  merged.FileOptions = file.FileOptions;
  merged.MetricsAddress = cmd.MetricsAddress.empty() ? file.MetricsAddress : cmd.MetricsAddress;
  merged.Once = cmd.Once;
  merged.DryRun = cmd.DryRun;
  merged.RepairInterval = file.RepairInterval;
  merged.SettingsFile = cmd.SettingsFile;
  merged.DataDir = cmd.DataDir;
  merged.LogDir = cmd.LogDir;
  logger::Infof("finalArgs: {}", merged.String());
  return merged;
}

}  // namespace corvane::agent::args

namespace corvane::agent::args {

// Both rely on Validate: every element has its parts, all non-empty.
std::vector<GetConfigFileRequest> ConvertArgsByFiles(const std::vector<std::string>& config_files) {
  std::vector<GetConfigFileRequest> requests;
  for (const auto& element : config_files) {
    const auto parts = SplitAll(element, '#');
    requests.push_back(GetConfigFileRequest{.Namespace = parts.at(0),
                                            .FileGroup = parts.at(1),
                                            .FileName = parts.at(2),
                                            .Subscribe = true,
                                            .Mode = AgentMode});
  }
  return requests;
}

std::vector<GetConfigGroupRequest> ConvertArgsByGroup(const std::vector<std::string>& config_groups) {
  std::vector<GetConfigGroupRequest> requests;
  for (const auto& element : config_groups) {
    const auto parts = SplitAll(element, '#');
    requests.push_back(GetConfigGroupRequest{
        .Namespace = parts.at(0), .FileGroup = parts.at(1), .Subscribe = true, .Mode = AgentMode});
  }
  return requests;
}

}  // namespace corvane::agent::args
