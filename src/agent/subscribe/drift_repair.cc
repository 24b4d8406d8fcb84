#include "agent/subscribe/drift_repair.h"

#include <sys/stat.h>

#include <cerrno>

#include "agent/logger/logger.h"
#include "agent/persistence/file_output.h"

namespace corvane::agent::subscribe {

std::optional<std::string> FindDrift(const model::FileConfigModel& written) {
  if (written.FileMd5.empty() || written.Persistent.Path.empty() || written.FileName.empty()) return std::nullopt;
  const std::string path = model::LocalPath(written);
  auto md5 = persistence::GetFileMD5(path);
  if (md5.ok()) {
    if (*md5 == written.FileMd5) return std::nullopt;
    return *md5;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string("missing");
  return std::nullopt;  // unreadable here: nothing can be said about it
}

void PrepareRepair(logger::Logger& log, MirrorState& state, model::FileConfigModel& record, const std::string& found) {
  const std::string key = KeyText(record);
  log.Warnf("config file {} at {} was changed on this host (md5 {}, written {}): writing its release again", key,
            model::LocalPath(record), found, record.FileMd5);
  record.FileMd5.clear();
  // Whether the release came encrypted is not in the snapshot: a copy made anew is kept private.
  if (found == "missing") record.Encrypted = true;
  if (record.Version == 0) record.Version = state.VersionOf(key);
}

}  // namespace corvane::agent::subscribe
