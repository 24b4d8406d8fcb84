/*
 * Checks a release's target and post command, or a delete's target, against the operator's local
 * policy and turns a refusal into a readable reason. CheckPath resolves the target through its
 * deepest existing directory and compares it with each allowed prefix, itself resolved with
 * realpath. CheckRelease runs that first, then matches the trimmed command whole against the
 * listed ones. Gate keeps the current policy as a shared pointer behind a mutex, so a check holds
 * on to the policy it fetched even if Set swaps in another meanwhile. A refusal goes through
 * Refused, which counts it and logs it.
 */
#include "agent/policy/policy.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agent/logger/logger.h"
#include "agent/model/echo_text.h"
#include "common/safe_dir.h"
#include "common/sys_error.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::policy {
namespace {

namespace fs = std::filesystem;

// Strips spaces, tabs, CR and LF from both ends; an all-blank string gives an empty one, e.g. "
// reload app\n" becomes "reload app".
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The path the descriptor stands for, as the kernel resolved it.
Result<std::string> PathOf(const UniqueFd& dir) {
  char buffer[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", dir.get());
  // readlink adds no terminator, so the returned length n bounds the string built below.
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n < 0) return Fail(SysError("readlink", link, errno));
  return std::string(buffer, static_cast<std::size_t>(n));
}

// `path` with its deepest existing directory resolved the way the write will
// resolve it (links only on the safe-transition rule) and the rest appended.
Result<std::string> Resolve(const std::string& path) {
  const fs::path given = fs::path(path);
  // Any ".." component refuses the path, whatever it would normalize to: "/etc/app/../x" is
  // rejected, not read as "/etc/x".
  for (const auto& part : given) {
    if (part == "..") return Fail(fmt::format("{} holds \"..\", which the policy does not compare", path));
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(given, ec).lexically_normal();
  // A path ending in "/" normalizes with an empty file name and fails here, as does one that
  // cannot be made absolute against the working directory.
  if (ec || !absolute.has_filename()) return Fail(fmt::format("{} has no file name", path));
  fs::path existing = absolute.parent_path();
  fs::path rest;
  // Walks up from the parent until something exists as a directory or link, collecting the missing
  // components in `rest`; with only "/etc/app" present, "/etc/app/new/sub/f.conf" gives existing
  // "/etc/app" and rest "new/sub". The root ends the walk regardless.
  while (true) {
    if (fs::is_directory(fs::symlink_status(existing, ec)) || fs::is_symlink(fs::symlink_status(existing, ec))) break;
    if (existing == existing.root_path()) break;
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  // The existing part is opened and its path read back from the descriptor, so the comparison uses
  // the directory actually reached, not the text given.
  auto dir = OpenDirSafely(existing.string());
  if (!dir.ok()) return Fail(dir.error());
  auto resolved = PathOf(*dir);
  if (!resolved.ok()) return resolved;
  // Missing components and the file name are appended unresolved, then normalized.
  fs::path out = fs::path(*resolved) / rest / absolute.filename();
  return out.lexically_normal().string();
}

// An allowed directory as it stands now: resolved when it exists.
std::string ResolvedPrefix(const std::string& prefix) {
  char buffer[PATH_MAX];
  // A prefix that does not resolve falls back to its lexical normal form and is compared as
  // written.
  if (::realpath(prefix.c_str(), buffer) != nullptr) return buffer;
  return fs::path(prefix).lexically_normal().string();
}

bool Under(const std::string& path, std::string prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix == "/") return true;
  // A match must end at a component boundary: "/etc/app" admits "/etc/app/x.conf" and "/etc/app"
  // itself, but not "/etc/apparmor/x".
  return path == prefix ||
         (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/');
}

std::optional<std::string> CheckPath(const model::LocalPolicy& policy, const std::string& target) {
  // An empty allowedPaths list allows any target without resolving it.
  if (policy.AllowedPaths.empty()) return std::nullopt;
  auto resolved = Resolve(target);
  // A target that cannot be resolved is refused, never allowed.
  if (!resolved.ok())
    return fmt::format("policy.allowedPaths: cannot resolve {}: {}", target, resolved.error().message());
  for (const auto& prefix : policy.AllowedPaths) {
    if (Under(*resolved, ResolvedPrefix(prefix))) return std::nullopt;
  }
  std::string allowed;
  for (const auto& prefix : policy.AllowedPaths) allowed += (allowed.empty() ? "" : " ") + model::EchoText(prefix);
  return fmt::format("policy.allowedPaths: {} (resolved {}) is not under any of [{}]", target, *resolved, allowed);
}

std::string CommandsText(const model::LocalPolicy& policy) {
  // kAll and kNone print as words; kListed falls through to the quoted, comma-separated list, e.g.
  // ["systemctl reload app", "x"].
  switch (policy.PostCommands) {
    case model::LocalPolicy::Commands::kAll:
      return "all";
    case model::LocalPolicy::Commands::kNone:
      return "none";
    case model::LocalPolicy::Commands::kListed:
      break;
  }
  std::string text;
  for (const auto& cmd : policy.AllowedPostCommands)
    text += (text.empty() ? "\"" : ", \"") + model::EchoText(cmd) + "\"";
  return "[" + text + "]";
}

}  // namespace

void Gate::Set(model::LocalPolicy policy) {
  // The policy is built before locking, so the lock covers only the pointer swap.
  auto fresh = std::make_shared<const model::LocalPolicy>(std::move(policy));
  MutexLock lock(mu_);
  policy_ = std::move(fresh);
}

std::shared_ptr<const model::LocalPolicy> Gate::Get() const {
  MutexLock lock(mu_);
  return policy_;
}

void Gate::Refused(const std::string& what, const std::string& why) {
  // RefusedCount reads this relaxed as well; the count is a metric only.
  refused_.fetch_add(1, std::memory_order_relaxed);
  log_.Errorf("{} refused by the local policy, nothing written and no command run: {}", what, why);
}

std::optional<std::string> CheckRelease(const model::LocalPolicy& policy, const std::string& target,
                                        const std::string& post_cmd) {
  // The path goes first, so a target outside allowedPaths is refused whatever the command.
  if (auto refused = CheckPath(policy, target)) return refused;
  const std::string cmd = Trimmed(post_cmd);
  // A blank post command needs no permission under any postCommands setting.
  if (cmd.empty()) return std::nullopt;
  switch (policy.PostCommands) {
    case model::LocalPolicy::Commands::kAll:
      return std::nullopt;
    case model::LocalPolicy::Commands::kNone:
      return fmt::format("policy.postCommands is none, the release asks for \"{}\"", model::EchoText(cmd));
    case model::LocalPolicy::Commands::kListed:
      break;
  }
  // Whole commands only: a prefix would let "reload app; anything" through.
  const auto& allowed = policy.AllowedPostCommands;
  // Both sides are trimmed and compared whole: allowed " systemctl reload app " matches "systemctl
  // reload app\n" but not "systemctl reload app; rm x".
  if (std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return Trimmed(a) == cmd; })) {
    return std::nullopt;
  }
  return fmt::format("policy.postCommands: \"{}\" is not one of {}", model::EchoText(cmd), CommandsText(policy));
}

std::optional<std::string> CheckDelete(const model::LocalPolicy& policy, const std::string& target) {
  return CheckPath(policy, target);
}

bool Gate::AllowsRelease(const model::FileConfigModel& file, const std::string& target) {
  // The policy is fetched once, so the whole check runs against one policy even if Set runs
  // meanwhile.
  const auto policy = Get();
  auto refused = CheckRelease(*policy, target, file.Persistent.PostCmd);
  if (!refused) return true;
  Refused(fmt::format("release of {}#{}#{}", model::EchoText(file.Namespace), model::EchoText(file.Group),
                      model::EchoText(file.FileName)),
          *refused);
  return false;
}

bool Gate::AllowsDelete(const std::string& target) {
  const auto policy = Get();
  auto refused = CheckDelete(*policy, target);
  if (!refused) return true;
  Refused("deleting " + target, *refused);
  return false;
}

std::string Describe(const model::LocalPolicy& policy) {
  std::string paths;
  for (const auto& prefix : policy.AllowedPaths) paths += (paths.empty() ? "" : " ") + model::EchoText(prefix);
  return fmt::format("local policy: allowedPaths {}, postCommands {}",
                     policy.AllowedPaths.empty() ? std::string("(any)") : "[" + paths + "]", CommandsText(policy));
}

}  // namespace corvane::agent::policy
