/*
 * Merges command-line and settings-file configuration into one AgentConfig, setting by setting
 * from the Settings() table, with each setting's Merge rule choosing the side. The token is chosen
 * apart by ChooseToken, in a fixed order: flag, token file flag, environment variable, the file's
 * token, the file's token file. ResolvePaths applies only the flag-wins-then-default rule, to the
 * command-line config itself, ahead of the full merge. The file and group lists are then turned
 * into subscribe requests.
 */
#include "agent/args/converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/args/settings_table.h"
#include "agent/logger/logger.h"
#include "agent/model/keys.h"
#include "common/strings.h"
#include "common/sys_error.h"
#include "common/unique_fd.h"

namespace corvane::agent::args {
namespace {

constexpr std::size_t kMaxTokenFileSize = 64 * 1024;

// The token in `path`: its one line, without the surrounding blanks. A file
// others may read is pointed out, since the token is as secret as a key.
Result<std::string> ReadTokenFile(logger::Logger& log, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", path, errno).message());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno).message());
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  // The fstat size bounds the buffer: a file that grows afterwards is read only up to that size,
  // and one that shrinks ends the loop at n == 0.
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
  // Trims blanks at both ends, so "  abc\n" gives "abc"; an inner line break survives the trim and
  // is refused next.
  text = text.substr(first, last - first + 1);
  if (text.find_first_of("\r\n") != std::string::npos) return Fail("it holds more than one line");
  // Only warns, and the token is still used; the mode is masked to permission bits for the
  // message, e.g. 0644.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    log.Warnf("token file {} is open to others (mode {:04o}): it should be readable by its owner only (chmod 600)",
              path, st.st_mode & 07777);
  }
  return text;
}

}  // namespace

void ChooseToken(logger::Logger& log, const model::AgentConfig& cmd, const model::AgentConfig& file,
                 const char* environment, model::AgentConfig& merged) {
  merged.Token.clear();
  merged.TokenFile.clear();
  merged.TokenFileError.clear();
  std::string from_file;
  // A flag token wins over every other source and is used even though a warning is logged.
  if (!cmd.Token.empty()) {
    merged.Token = cmd.Token;
    log.Warnf(
        "the token given with -config-token shows in the process list to every user of this host; "
        "give it with -config-token-file or the environment variable {} instead",
        kTokenVariable);
    return;
  }
  // The token file flag outranks the environment, and the file's own token outranks the file's
  // token file.
  if (!cmd.TokenFile.empty()) {
    from_file = cmd.TokenFile;
  } else if (environment != nullptr && *environment != '\0') {
    merged.Token = environment;
    log.Infof("token taken from the environment variable {}", kTokenVariable);
    return;
  } else if (!file.Token.empty()) {
    merged.Token = file.Token;
    return;
  } else {
    from_file = file.TokenFile;
  }
  if (from_file.empty()) return;
  merged.TokenFile = from_file;
  auto read = ReadTokenFile(log, from_file);
  if (!read.ok()) {
    // A read failure leaves Token empty and keeps the reason in TokenFileError, with TokenFile
    // still naming the path.
    merged.TokenFileError = read.error().message();
    return;
  }
  merged.Token = std::move(read).value();
  log.Infof("token read from the file {}", from_file);
}

namespace {

bool Given(const std::string& value) { return !value.empty(); }
bool Given(const std::vector<std::string>& value) { return !value.empty(); }
bool Given(bool value) { return value; }
bool Given(const model::LocalFileOptionsMap& value) { return !value.empty(); }
// A policy counts as given when it differs from a default-constructed LocalPolicy.
bool Given(const model::LocalPolicy& value) { return value != model::LocalPolicy{}; }

// One setting's merged value; the token's is chosen apart.
void MergeSetting(const Setting& setting, const model::AgentConfig& cmd, const model::AgentConfig& file,
                  model::AgentConfig& merged) {
  std::visit(
      [&](const auto& field) {
        auto& to = field.Of(merged);
        const auto& from_cmd = field.Of(cmd);
        const auto& from_file = field.Of(file);
        switch (setting.merge) {
          case Merge::kFlagWins:
          case Merge::kFlagWinsThenDefault:
            // A flag value wins only when Given. An empty string or false on the command line
            // falls through to the file's value, so a flag cannot turn a file's true into false.
            to = Given(from_cmd) ? from_cmd : from_file;
            break;
          case Merge::kFlagOnly:
            to = from_cmd;
            break;
          case Merge::kFileOnly:
            to = from_file;
            break;
          case Merge::kTlsSet:
            // TLS settings come from one side: when the command line enables TLS, each kTlsSet
            // setting is taken from it, otherwise from the file.
            to = cmd.Tls.Enabled() ? from_cmd : from_file;
            break;
          case Merge::kToken:
            // Left untouched here; SortAgentConfig hands the token to ChooseToken.
            break;
        }
        if constexpr (std::is_same_v<std::decay_t<decltype(to)>, std::string>) {
          // Only string settings get the default, after the merge and only when both sides were
          // empty.
          if (setting.merge == Merge::kFlagWinsThenDefault && to.empty()) to = DefaultOf(setting);
        }
      },
      setting.member);
}

}  // namespace

void ResolvePaths(model::AgentConfig& cmd, const model::AgentConfig& file) {
  for (const auto& setting : Settings()) {
    // Merges into `cmd` itself, so from_cmd and to are one object: a given flag stays, otherwise
    // the file's value or the default is copied in.
    if (setting.merge == Merge::kFlagWinsThenDefault) MergeSetting(setting, cmd, file, cmd);
  }
}

model::AgentConfig SortAgentConfig(logger::Logger& log, const model::AgentConfig& cmd, const model::AgentConfig& file) {
  log.Infof("cmdArgs: {}", cmd.String());
  log.Infof("fileArgs: {}", file.String());
  model::AgentConfig merged;
  bool token_chosen = false;
  for (const auto& setting : Settings()) {
    if (setting.merge != Merge::kToken) {
      MergeSetting(setting, cmd, file, merged);
    } else if (!std::exchange(token_chosen, true)) {
      ChooseToken(log, cmd, file, std::getenv(kTokenVariable), merged);
    }
  }
  log.Infof("finalArgs: {}", merged.String());
  return merged;
}

}  // namespace corvane::agent::args

namespace corvane::agent::args {

// Both rely on Validate: an element that is not a key was refused before, and is skipped here.
std::vector<GetConfigFileRequest> ConvertArgsByFiles(const std::vector<std::string>& config_files) {
  std::vector<GetConfigFileRequest> requests;
  for (const auto& element : config_files) {
    const auto key = model::FileKey::Parse(element);
    if (!key) continue;
    requests.push_back(GetConfigFileRequest{.Namespace = key->Namespace,
                                            .FileGroup = key->Group,
                                            .FileName = key->FileName,
                                            .Subscribe = true,
                                            .Mode = AgentMode});
  }
  return requests;
}

std::vector<GetConfigGroupRequest> ConvertArgsByGroup(const std::vector<std::string>& config_groups) {
  std::vector<GetConfigGroupRequest> requests;
  for (const auto& element : config_groups) {
    const auto key = model::GroupKey::Parse(element);
    if (!key) continue;
    requests.push_back(GetConfigGroupRequest{
        .Namespace = key->Namespace, .FileGroup = key->Group, .Subscribe = true, .Mode = AgentMode});
  }
  return requests;
}

}  // namespace corvane::agent::args
