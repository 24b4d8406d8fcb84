/*
 * Reads and writes the agent's JSON snapshots of what it released. Paths come from the escaped
 * namespace and group pair. Looking up a path first tries, once per process, to adopt a snapshot
 * stored under the older unescaped name, after RecordsName confirms it is this pair's. Writes go
 * through WriteSnapshot, which makes the data directory private and atomically replaces the file
 * with an owner-only temporary. Reads decode through DecodeRecord, which matches member names
 * ignoring letter case and keeps the first type problem. Every load, write and remove first
 * refuses names that IsContainedName rejects.
 */
#include "agent/persistence/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/logger/logger.h"
#include "agent/model/echo_text.h"
#include "agent/persistence/file_output.h"
#include "agent/persistence/gbk.h"
#include "agent/persistence/paths.h"
#include "agent/persistence/private_data.h"
#include "common/atomic_write.h"
#include "common/change_probe.h"
#include "common/file_io.h"
#include "common/json_text.h"
#include "common/safe_dir.h"
#include "common/sys_error.h"
#include "common/unique_fd.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::persistence {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// ordered_json keeps insertion order, so the members always serialise in this order, with the
// three persistence fields nested under Persistent.
Json ToJson(const model::FileConfigModel& file) {
  Json persistent = Json::object();
  persistent["Encoding"] = file.Persistent.Encoding;
  persistent["Path"] = file.Persistent.Path;
  persistent["PostCmd"] = file.Persistent.PostCmd;
  Json record = Json::object();
  record["Namespace"] = file.Namespace;
  record["Group"] = file.Group;
  record["FileName"] = file.FileName;
  record["Persistent"] = std::move(persistent);
  record["Content"] = file.Content;
  record["FileMd5"] = file.FileMd5;
  return record;
}

// Only ASCII A–Z are folded; every other byte, UTF-8 included, must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Looks a member up by its exact name, then ignoring letter case, as the
// snapshot readers always have.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view name) {
  // An exact key wins. Otherwise the first key that folds equal is used, taking keys in sorted
  // order, since a plain nlohmann::json object keeps them in a sorted map.
  if (auto it = object.find(std::string(name)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), name)) return &*it;
  }
  return nullptr;
}

// Decodes what it can; returns the first problem met (the other fields are still filled).
std::optional<std::string> DecodeRecord(const nlohmann::json& value, model::FileConfigModel& out) {
  // A JSON null leaves out untouched and counts as no problem.
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return "a file record is not a JSON object";
  std::optional<std::string> problem;
  // An absent or null member leaves the field as it was. A non-string member is skipped, and only
  // the first such member is reported.
  auto text = [&](const nlohmann::json& object, std::string_view name, std::string& field) {
    const auto* member = Member(object, name);
    if (!member || member->is_null()) return;
    if (!member->is_string()) {
      if (!problem) problem = fmt::format("field {} is not a string", name);
      return;
    }
    field = member->get<std::string>();
  };
  text(value, "Namespace", out.Namespace);
  text(value, "Group", out.Group);
  text(value, "FileName", out.FileName);
  // If Persistent is not an object, that is reported, but Content and FileMd5 are still read after
  // it.
  if (const auto* persistent = Member(value, "Persistent"); persistent && !persistent->is_null()) {
    if (!persistent->is_object()) {
      if (!problem) problem = "field Persistent is not an object";
    } else {
      text(*persistent, "Encoding", out.Persistent.Encoding);
      text(*persistent, "Path", out.Persistent.Path);
      text(*persistent, "PostCmd", out.Persistent.PostCmd);
    }
  }
  text(value, "Content", out.Content);
  text(value, "FileMd5", out.FileMd5);
  return problem;
}

// Replaces a snapshot in one step, so that neither a full disk nor a kill
// half-way leaves a torn one behind. Snapshots hold file content: owner only.
Status WriteSnapshot(const DataDir& dir, const std::string& path, const std::string& text) {
  // When the data directory is missing this only records it as handled; OpenParentDir then creates
  // the parent with kPrivateDirMode.
  EnsurePrivateDataDir(dir);
  auto parent = OpenParentDir(path, {.create_missing = true, .dir_mode = kPrivateDirMode});
  if (!parent.ok()) return Fail(parent.error());
  // The temporary file sits beside the target in the same directory and carries a suffix unique to
  // this write, so the replacement is a rename within one directory.
  auto written = ReplaceFileAtomicallyAt(
      parent->dir.get(), parent->name,
      {.temp_path = parent->name + ".tmp-" + UniqueWriteSuffix(), .mode = kPrivateFileMode, .exclusive = true},
      WriteText(text));
  if (!written.ok()) return Fail(written.error().cause);
  return Ok();
}

// Namespace and group joined into one name that no other pair shares: "."
// joins them, so a "." (and "/", which would open a directory, and the escape
// character itself) inside either is written as %XX. Names without those
// characters read as they always have.
std::string EscapedPair(const std::string& ns, const std::string& group) {
  const auto escape = [](const std::string& name) {
    std::string out;
    for (char c : name) {
      if (c == '.' || c == '/' || c == '%') {
        // For example, namespace "a.b" with group "c" gives "a%2Eb.c", while "a" with "b.c" gives
        // "a.b%2Ec". A literal "%2E" in a name becomes "%252E".
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      } else {
        out += c;
      }
    }
    return out;
  };
  return escape(ns) + "." + escape(group);
}

// Whether a snapshot written under an older, ambiguous name belongs to this
// pair: its records say so. An empty group snapshot cannot say, and losing it
// loses nothing (no file was written for it).
bool RecordsName(const std::string& path, const std::string& ns, const std::string& group, bool group_snapshot) {
  // Any read or parse failure counts as not this pair's, and the legacy file stays where it is.
  auto text = ReadWholeFile(path);
  if (!text.ok()) return false;
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return false;
  const auto names_pair = [&](const nlohmann::json& record) {
    model::FileConfigModel decoded;
    return !DecodeRecord(record, decoded) && decoded.Namespace == ns && decoded.Group == group;
  };
  // A file snapshot is a single record. A group snapshot is an object of records, and it belongs
  // to the pair only if every record decodes without a problem and names both ns and group.
  if (!group_snapshot) return names_pair(value);
  if (value.empty()) return false;
  for (const auto& record : value) {
    if (!names_pair(record)) return false;
  }
  return true;
}

class SeenOnce {
 public:
  bool First(const std::string& key) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return keys_.insert(key).second;
  }

 private:
  Mutex mu_;
  std::set<std::string> keys_ GUARDED_BY(mu_);
};

// Snapshots from before the names were escaped: the first time a pair's
// snapshot is asked for, one under the old name is moved to the new one when
// its records show it is this pair's, so an upgrade forgets no written file.
void AdoptLegacySnapshot(logger::Logger& log, const std::string& legacy, const std::string& current,
                         const std::string& ns, const std::string& group, bool group_snapshot) {
  // There is nothing to adopt when escaping changed nothing, and rejected names are never used to
  // build a legacy path.
  if (legacy == current || !model::IsContainedName(ns) || !model::IsContainedName(group)) return;
  static auto* const seen = new SeenOnce();  // never destroyed: used until exit
  // The key is the new path, so each pair is checked at most once per process, even when the move
  // fails.
  if (!seen->First(current)) return;
  std::error_code ec;
  // An existing new snapshot wins, and the legacy one is left untouched; it is also left when it
  // is not a regular file.
  if (fs::exists(current, ec) || !fs::is_regular_file(legacy, ec)) return;
  if (!RecordsName(legacy, ns, group, group_snapshot)) return;
  // The result of create_directories is not checked on its own; rename overwrites ec, so only a
  // failed rename is logged.
  fs::create_directories(fs::path(current).parent_path(), ec);
  fs::rename(legacy, current, ec);
  if (ec) {
    log.ErrorfWithErr(Error(ec.message()), "cannot move the snapshot {} to {}:", legacy, current);
    return;
  }
  log.Infof("snapshot {} moved to its unambiguous name {}", legacy, current);
}

// Snapshot paths are made of names from the settings and the centre; one that
// would lead out of the data directory is never used.
bool InsideDataDir(logger::Logger& log, const std::string& ns, const std::string& group, const std::string& file_name,
                   const char* what) {
  // All three names must pass; group snapshots pass "-" as file_name.
  if (model::IsContainedName(ns) && model::IsContainedName(group) && model::IsContainedName(file_name)) return true;
  log.Errorf("{} of {}#{}#{} refused: a name leads out of the data directory", what, model::EchoText(ns),
             model::EchoText(group), model::EchoText(file_name));
  return false;
}

}  // namespace

std::string FileSnapshotPath(const DataDir& dir, const model::FileConfigModel& file) {
  // The legacy path joins the raw names, with no escaping.
  const std::string path = dir.path() + EscapedPair(file.Namespace, file.Group) + "/" + file.FileName + kFileSnapshot;
  AdoptLegacySnapshot(dir.log(), dir.path() + file.Namespace + "." + file.Group + "/" + file.FileName + kFileSnapshot,
                      path, file.Namespace, file.Group, /*group_snapshot=*/false);
  return path;
}

std::string GroupSnapshotPath(const DataDir& dir, const std::string& ns, const std::string& group) {
  const std::string path = dir.path() + EscapedPair(ns, group) + kGroupSnapshot;
  AdoptLegacySnapshot(dir.log(), dir.path() + ns + "." + group + kGroupSnapshot, path, ns, group,
                      /*group_snapshot=*/true);
  return path;
}

std::string FileSnapshotJson(const model::FileConfigModel& file) { return WriteJson(ToJson(file)); }

std::string GroupSnapshotJson(const GroupSnapshot& snapshot) {
  Json object = Json::object();
  for (const auto& [name, record] : snapshot) object[name] = ToJson(record);  // std::map: byte order
  return WriteJson(object, "    ");
}

std::string ToLogText(const GroupSnapshot& snapshot) {
  std::string text = "map[";
  bool first = true;
  for (const auto& [name, record] : snapshot) {
    if (!first) text += ' ';
    first = false;
    text += name + ":" + model::ToLogText(record);
  }
  return text + "]";
}

void ModifyFileSnapshot(const DataDir& dir, const model::FileConfigModel& cur_file_snapshot) {
  logger::Logger& log = dir.log();
  if (!InsideDataDir(log, cur_file_snapshot.Namespace, cur_file_snapshot.Group, cur_file_snapshot.FileName,
                     "file snapshot")) {
    return;
  }
  // Only this copy is converted, so the caller's record keeps its UTF-8 content. The path is still
  // built from the caller's names.
  model::FileConfigModel stored = cur_file_snapshot;
  if (IsGbk(stored.Persistent.Encoding)) stored.Content = EncodeGbk(stored.Content);
  const std::string text = FileSnapshotJson(stored);
  const std::string path = FileSnapshotPath(dir, cur_file_snapshot);
  EnsurePrivateDataDir(dir);
  // The parent is created here so that a failure is logged as a directory error; WriteSnapshot
  // opens it again before writing.
  if (auto made = OpenParentDir(path, {.create_missing = true, .dir_mode = kPrivateDirMode}); !made.ok()) {
    log.ErrorfWithErr(made.error(), "create fileSnapshot dir {} err:", model::ToLogText(cur_file_snapshot));
    return;
  }
  if (auto st = WriteSnapshot(dir, path, text); !st.ok()) {
    log.ErrorfWithErr(st.error(), "write fileSnapshot {} remove err:", model::ToLogText(cur_file_snapshot));
    return;
  }
  // The written version is marked only after the snapshot has been replaced.
  ChangeProbe::Mark("snapshot_written", cur_file_snapshot.FileName, cur_file_snapshot.Version);
  log.Infof("create file snapshot success, fileName {}", path);
}

FileSnapshotRead LoadFileSnapshot(const DataDir& dir, const model::FileConfigModel& file_model) {
  logger::Logger& log = dir.log();
  FileSnapshotRead read;
  if (!InsideDataDir(log, file_model.Namespace, file_model.Group, file_model.FileName, "file snapshot")) {
    read.state = FileSnapshotRead::kUnreadable;
    return read;
  }
  const std::string path = FileSnapshotPath(dir, file_model);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // ENOENT means the snapshot is absent, and ENOTDIR means a path component is not a directory.
    // Both leave state at kMissing with an empty record.
    if (errno == ENOENT || errno == ENOTDIR) return read;  // no snapshot yet: nothing to say
    log.ErrorfWithErr(SysError("open", path, errno), "failed to read group snapshot:");
    read.state = FileSnapshotRead::kUnreadable;
    return read;
  }
  auto text = ReadAll(fd.get(), path);
  if (!text.ok()) {
    log.ErrorfWithErr(text.error(), "failed to read group snapshot:");
    read.state = FileSnapshotRead::kUnreadable;
    return read;
  }
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // The record keeps every field that decoded, but any problem makes the whole read kUnreadable.
  std::optional<std::string> problem =
      value.is_discarded() ? std::optional<std::string>("not valid JSON") : DecodeRecord(value, read.record);
  if (problem) {
    log.ErrorfWithErr(Error(path + ": " + *problem), "failed to Unmarshal group snapshot");
    read.state = FileSnapshotRead::kUnreadable;
    return read;
  }
  read.state = FileSnapshotRead::kFound;
  return read;
}

model::FileConfigModel GetOldFileSnapshot(const DataDir& dir, const model::FileConfigModel& file_model) {
  // The state is dropped, so a missing snapshot and one found with empty fields look alike to the
  // caller.
  return LoadFileSnapshot(dir, file_model).record;
}

void RemoveFileSnapshot(const DataDir& dir, const model::FileConfigModel& file_model) {
  logger::Logger& log = dir.log();
  // A record missing any of the three names is ignored without a log line, before the containment
  // check could log it.
  if (file_model.Namespace.empty() || file_model.Group.empty() || file_model.FileName.empty()) return;
  if (!InsideDataDir(log, file_model.Namespace, file_model.Group, file_model.FileName, "file snapshot")) return;
  RemoveFile(log, FileSnapshotPath(dir, file_model));
}

void ModifyGroupSnapshot(const DataDir& dir, const GroupSnapshot& cur_group_snapshot, const std::string& ns,
                         const std::string& group) {
  logger::Logger& log = dir.log();
  const std::string text = GroupSnapshotJson(cur_group_snapshot);
  if (!InsideDataDir(log, ns, group, "-", "group snapshot")) return;
  const std::string path = GroupSnapshotPath(dir, ns, group);
  if (auto st = WriteSnapshot(dir, path, text); !st.ok()) {
    log.ErrorfWithErr(st.error(), "write groupSnapshot {} remove err:", ToLogText(cur_group_snapshot));
    return;
  }
  log.Infof("create snapshot success");
}

std::optional<GroupSnapshot> GetOldGroupSnapshot(const DataDir& dir, const std::string& ns, const std::string& group) {
  logger::Logger& log = dir.log();
  if (!InsideDataDir(log, ns, group, "-", "group snapshot")) return std::nullopt;
  const std::string path = GroupSnapshotPath(dir, ns, group);
  // Unlike a missing file snapshot, a missing group snapshot is logged as an error and gives
  // nullopt.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    log.ErrorfWithErr(SysError("open", path, errno), "failed to open group snapshot:");
    return std::nullopt;
  }
  auto text = ReadAll(fd.get(), path);
  if (!text.ok()) {
    log.ErrorfWithErr(text.error(), "failed to read group snapshot:");
    return std::nullopt;
  }
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  std::optional<std::string> problem;
  GroupSnapshot snapshot;
  if (value.is_discarded()) {
    problem = "not valid JSON";
  } else if (value.is_null()) {
    return snapshot;
  } else if (!value.is_object()) {
    problem = "a group snapshot is not a JSON object";
  } else {
    // The loop stops at the first record with a problem. operator[] has already added that key,
    // but the whole snapshot is then discarded.
    for (auto it = value.begin(); it != value.end() && !problem; ++it) {
      problem = DecodeRecord(it.value(), snapshot[it.key()]);
    }
  }
  if (problem) {
    log.ErrorfWithErr(Error(path + ": " + *problem), "failed to Unmarshal group snapshot");
    return std::nullopt;
  }
  return snapshot;
}

}  // namespace corvane::agent::persistence
