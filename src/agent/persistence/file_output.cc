#include "agent/persistence/file_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "agent/command/background.h"
#include "agent/logger/logger.h"
#include "agent/persistence/backups.h"
#include "agent/persistence/gbk.h"
#include "agent/persistence/paths.h"
#include "agent/persistence/private_data.h"
#include "agent/persistence/staged_file.h"
#include "agent/policy/policy.h"
#include "common/atomic_write.h"
#include "common/change_probe.h"
#include "common/file_io.h"
#include "common/safe_dir.h"
#include "common/sys_error.h"
#include "common/unique_fd.h"

namespace corvane::agent::persistence {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kNewFileMode = 0666;        // a new target, before the umask
constexpr mode_t kEncryptedFileMode = 0600;  // a new target whose release came encrypted

// Copies the staged file into a new temporary file beside the target, flushes
// it and renames it over the target: the target changes in one step even
// across filesystems, and only names inside the two opened directories are used.
Status CopyAcrossFilesystems(const ParentDir& from, const std::string& from_path, const ParentDir& to) {
  UniqueFd in(::openat(from.dir.get(), from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return Fail(SysError("open", from_path, errno));
  const std::string temp = "." + to.name + ".tmp-" + UniqueWriteSuffix();
  const auto copy = [&in, &from_path](int out, const std::string& temp_path) -> Status {
    // The staged file's mode and owner were chosen for the target: keep them.
    struct stat staged {};
    if (::fstat(in.get(), &staged) == 0) {
      (void)::fchown(out, staged.st_uid, staged.st_gid);
      (void)::fchmod(out, staged.st_mode & 07777);
    }
    std::array<char, 64 * 1024> buffer;
    while (true) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("read", from_path, errno));
      }
      if (n == 0) return Ok();
      if (auto st = WriteAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)), temp_path); !st.ok()) {
        return st;
      }
    }
  };
  auto copied = ReplaceFileAtomicallyAt(to.dir.get(), to.name,
                                        {.temp_path = temp, .mode = kPrivateFileMode, .exclusive = true}, copy);
  if (!copied.ok()) return Fail(copied.error().cause);
  ::unlinkat(from.dir.get(), from.name.c_str(), 0);
  return Ok();
}

// A directory at the target receives the file inside it, as the move utility
// does; a link there is not a directory: it is replaced like a file.
Status DescendIntoDirectoryTarget(ParentDir& target, const std::string& staging) {
  struct stat st {};
  if (::fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return Ok();
  }
  UniqueFd inner(::openat(target.dir.get(), target.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inner.valid()) return Fail(SysError("open", target.name, errno));
  target.dir = std::move(inner);
  target.name = fs::path(staging).filename().string();
  return Ok();
}

// The staged file takes over what the operator gave the file it replaces:
// mode, owner and group. A new file gets 0600 when it came encrypted (its
// content was meant to be secret) and the usual mode otherwise. The file's
// local options, applied afterwards, win over both.
Status TakeOverTarget(const std::string& staging, const ParentDir& target, bool encrypted) {
  struct stat existing {};
  const bool replaces = ::fstatat(target.dir.get(), target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(existing.st_mode);
  if (replaces) {
    // Only root may give a file away; an unprivileged agent keeps what it can.
    if (::chown(staging.c_str(), existing.st_uid, existing.st_gid) != 0 && ::geteuid() == 0) {
      return Fail(SysError("chown", staging, errno));
    }
    if (::chmod(staging.c_str(), existing.st_mode & 07777) != 0) return Fail(SysError("chmod", staging, errno));
    return Ok();
  }
  const mode_t mode = encrypted ? kEncryptedFileMode : kNewFileMode & ~ProcessUmask();
  if (::chmod(staging.c_str(), mode) != 0) return Fail(SysError("chmod", staging, errno));
  return Ok();
}

// Makes a rename or delete in `parent` durable. The change itself is done and
// visible, so a failure here is logged and the change still counts as made.
void SyncParent(logger::Logger& log, const ParentDir& parent, const char* change) {
  if (auto st = SyncDirectory(parent.dir.get(), "the directory of " + parent.name); !st.ok()) {
    log.ErrorfWithErr(st.error(), "the {} of {} may not survive a power cut:", change, parent.name);
  }
}

// The pid in "<...><pid>-<n>" after `marker`, or 0.
pid_t WriterOf(const std::string& name, std::size_t marker_end) {
  const std::size_t dash = name.find('-', marker_end);
  if (dash == std::string::npos || dash == marker_end) return 0;
  pid_t pid = 0;
  for (std::size_t i = marker_end; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9' || pid > 100'000'000) return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

// A write of a process that no longer runs (or of an earlier life of this one).
bool Abandoned(pid_t writer) {
  if (writer <= 0) return false;
  if (writer == ::getpid()) return false;
  return ::kill(writer, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::string UniqueWriteSuffix() {
  static std::atomic<std::uint64_t> sequence{0};
  return fmt::format("{}-{}", ::getpid(), sequence.fetch_add(1) + 1);
}

std::string NewStagingPath(const DataDir& dir) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fmt::format("{}{}.{}.{}", dir.path(), kSourceFile, seconds, UniqueWriteSuffix());
}

Status createFile(const DataDir& data, const std::string& staging_path, std::string_view content,
                  const std::string& encoding) {
  std::string gbk;
  if (IsGbk(encoding)) {
    gbk = EncodeGbk(content);
    content = gbk;
  }
  EnsurePrivateDataDir(data);
  auto parent = OpenParentDir(staging_path, {.create_missing = true, .dir_mode = kPrivateDirMode});
  if (!parent.ok()) return Fail(parent.error());
  const int dir = parent->dir.get();
  if (::unlinkat(dir, parent->name.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(SysError("remove", staging_path, errno));
  }
  UniqueFd fd(
      ::openat(dir, parent->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (!fd.valid()) return Fail(SysError("open", staging_path, errno));
  if (auto st = WriteAll(fd.get(), content, staging_path); !st.ok()) return st;
  // Every file's: the name is not known here, and a probed change writes no other file meanwhile.
  ChangeProbe::MarkEvery("staging_written");
  // On disk before the rename makes it the target: a power cut must not leave an empty target.
  if (::fsync(fd.get()) != 0) return Fail(SysError("sync", staging_path, errno));
  return Ok();
}

Status MoveIntoPlace(logger::Logger& log, const std::string& staging, const std::string& target) {
  auto destination = OpenParentDir(target, {.create_missing = true, .dir_mode = kDirMode});
  if (!destination.ok()) return Fail(destination.error());
  if (auto st = DescendIntoDirectoryTarget(*destination, staging); !st.ok()) return st;
  return MoveIntoPlaceAt(log, staging, *destination);
}

Status MoveIntoPlaceAt(logger::Logger& log, const std::string& staging, const ParentDir& destination) {
  auto source = OpenParentDir(staging);
  if (!source.ok()) return Fail(source.error());
  if (::renameat(source->dir.get(), source->name.c_str(), destination.dir.get(), destination.name.c_str()) != 0) {
    if (errno != EXDEV) return Fail(SysError("rename", staging, errno));
    if (auto st = CopyAcrossFilesystems(*source, staging, destination); !st.ok()) return st;
  }
  SyncParent(log, destination, "rename");
  return Ok();
}

// A release staged beside the data directory and not yet in place. The
// staging file does not outlive it unless it was moved.
struct StagedWrite {
  model::FileConfigModel file;
  std::string staging;
  std::string target;
  ParentDir destination;
  bool moved = false;
  StagedWrite() = default;
  StagedWrite(const StagedWrite&) = delete;
  StagedWrite& operator=(const StagedWrite&) = delete;
  ~StagedWrite() {
    if (!moved && !staging.empty()) ::unlink(staging.c_str());
  }
};

namespace {

// Everything before the file's local options: the checks of names and
// policy, the staging file, the way to the target and what it takes over.
Result<std::unique_ptr<StagedWrite>, WriteError> Stage(LocalRules& rules, const model::FileConfigModel& config_file) {
  logger::Logger& log = rules.log();
  if (config_file.FileName.empty()) {
    // "is not exit" is the established wording of these two lines; keep it as it is.
    auto message = fmt::format("fileName is not exit: {}", model::ToLogText(config_file));
    log.Warnf("{}", message);
    return Fail(message);
  }
  if (config_file.Persistent.Path.empty()) {
    auto message = fmt::format("filePath is not exit: {}", model::ToLogText(config_file));
    log.Warnf("{}", message);
    return Fail(message);
  }
  log.Infof("output file content start, fileName: {}", config_file.FileName);
  if (!rules.policy().AllowsRelease(config_file, model::LocalPath(config_file))) {
    return Fail(WriteError(Error("refused by the local policy"), /*rejected=*/true));
  }

  auto write = std::make_unique<StagedWrite>();
  write->file = config_file;
  // Whatever fails from here on, the staging file does not stay behind.
  write->staging = NewStagingPath(rules.data());
  ChangeProbe::Mark("stage_begun", config_file.FileName, config_file.Version);
  const std::string& staging = write->staging;
  if (auto st = createFile(rules.data(), staging, config_file.Content, config_file.Persistent.Encoding); !st.ok()) {
    log.ErrorfWithErr(st.error(), "create file {} error:", config_file.FileName);
    return Fail(st.error());
  }
  ChangeProbe::Mark("staged", config_file.FileName, config_file.Version);
  write->target = model::LocalPath(config_file);
  const std::string& target = write->target;
  // Every missing directory on the way is made; a link on the way that
  // somebody else could have planted refuses the release here, before
  // anything has changed outside the data directory.
  auto destination = OpenParentDir(target, {.create_missing = true, .dir_mode = kDirMode});
  if (!destination.ok()) {
    log.ErrorfWithErr(destination.error(), "failed to create dir: {}", target);
    return Fail(destination.error());
  }
  write->destination = std::move(destination).value();
  if (auto st = DescendIntoDirectoryTarget(write->destination, staging); !st.ok()) {
    log.ErrorfWithErr(st.error(), "failed to create dir: {}", target);
    return Fail(st.error());
  }
  if (auto st = TakeOverTarget(staging, write->destination, config_file.Encrypted); !st.ok()) {
    log.ErrorfWithErr(st.error(), "{} is left as it was, the release is not applied:", target);
    return Fail(st.error());
  }
  return write;
}

// The staged file, checked, replaces the target; the post command starts.
Result<std::string, WriteError> Commit(LocalRules& rules, StagedWrite& write) {
  logger::Logger& log = rules.log();
  const model::FileConfigModel& config_file = write.file;
  // The replaced version is copied first: without the copy asked for, the target is not replaced.
  if (auto st =
          KeepBackup(log, write.destination, rules.options().BackupsFor(config_file), config_file.ReplacedVersion);
      !st.ok()) {
    log.ErrorfWithErr(st.error(), "{} is left as it was, its backup could not be made:", write.target);
    return Fail(st.error());
  }
  if (auto st = MoveIntoPlaceAt(log, write.staging, write.destination); !st.ok()) {
    log.ErrorfWithErr(st.error(), "Failed to move file from {} to {}", write.staging, write.target);
    return Fail(st.error());
  }
  write.moved = true;
  ChangeProbe::Mark("renamed", config_file.FileName, config_file.Version);
  log.Infof("File moved successfully from  {} to {}", write.staging, write.target);
  log.Infof("output file content end, fileName: {}", config_file.FileName);

  if (!config_file.Persistent.PostCmd.empty()) rules.transport().WarnOnceIfPostCommandsUnprotected(log);
  command::StartExecCommand(rules.runs(), log, write.target, config_file.Persistent.PostCmd,
                            {.timeout = rules.options().CommandTimeoutFor(config_file),
                             .env = CommandEnvironment(config_file, write.target)});
  if (!config_file.Persistent.PostCmd.empty()) {
    ChangeProbe::Mark("post_command", config_file.FileName, config_file.Version);
  }

  auto md5 = GetFileMD5(write.target);
  return md5.ok() ? std::move(md5).value() : std::string();
}

WriteOutcome Noted(logger::Logger& log, const Result<std::string, WriteError>& md5, model::FileConfigModel& record,
                   std::string* cause) {
  if (!md5.ok()) {
    if (cause != nullptr) *cause = md5.error().message();
    log.ErrorfWithErr(md5.error().cause(), "OutPutFileContent failed, fileModel {}, err:", model::ToLogText(record));
    return md5.error().rejected() ? WriteOutcome::kRejected : WriteOutcome::kFailed;
  }
  record.FileMd5 = *md5;
  return WriteOutcome::kWritten;
}

}  // namespace

Result<std::string, WriteError> OutPutFileContent(LocalRules& rules, const model::FileConfigModel& config_file) {
  auto staged = Stage(rules, config_file);
  if (!staged.ok()) return Fail(staged.error());
  if (auto st = PrepareStagedFile(rules.log(), rules.options(), config_file, (*staged)->staging); !st.ok())
    return Fail(st.error());
  return Commit(rules, **staged);
}

WriteOutcome WriteRecord(LocalRules& rules, model::FileConfigModel& record, std::string* cause) {
  return Noted(rules.log(), OutPutFileContent(rules, record), record, cause);
}

void WriteRecordAsync(LocalRules& rules, model::FileConfigModel record, Resume resume, WriteDone done) {
  auto finish = [&log = rules.log(), done](const Result<std::string, WriteError>& md5, model::FileConfigModel written) {
    std::string cause;
    const WriteOutcome outcome = Noted(log, md5, written, &cause);
    done(outcome, std::move(written), std::move(cause));
  };
  auto staged = Stage(rules, record);
  if (!staged.ok()) return finish(Fail(staged.error()), std::move(record));
  auto check = PrepareStagedFileUnchecked(rules.log(), rules.options(), record, (*staged)->staging);
  if (!check.ok()) return finish(Fail(check.error()), std::move(record));
  if (!*check) return finish(Commit(rules, **staged), std::move(record));
  std::shared_ptr<StagedWrite> write = std::move(*staged);
  StartCheck(rules.log(), record, **check, write->staging,
             [&rules, write, resume = std::move(resume), finish](Result<void, WriteError> verdict) {
               resume([&rules, write, verdict = std::move(verdict), finish] {
                 if (!verdict.ok()) return finish(Fail(verdict.error()), write->file);
                 finish(Commit(rules, *write), write->file);
               });
             });
}

void RemoveLeftoverStagingFiles(const DataDir& dir) {
  logger::Logger& log = dir.log();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir.path(), fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    const std::string staging_prefix = std::string(kSourceFile) + ".";
    pid_t writer = 0;
    if (it.depth() == 0 && name.rfind(staging_prefix, 0) == 0) {
      const std::size_t dot = name.rfind('.');
      writer = dot == std::string::npos ? 0 : WriterOf(name, dot + 1);
    } else if (const std::size_t tmp = name.rfind("Snapshot.tmp-"); tmp != std::string::npos) {
      writer = WriterOf(name, tmp + std::strlen("Snapshot.tmp-"));
    }
    if (!Abandoned(writer)) continue;
    if (::unlink(it->path().c_str()) == 0) {
      log.Infof("removed the staging file {} of an earlier run", it->path().string());
    } else {
      log.ErrorfWithErr(SysError("remove", it->path().string(), errno), "staging file of an earlier run:");
    }
  }
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void RemoveReleasedFile(LocalRules& rules, const std::string& save_file_path) {
  if (save_file_path.empty()) return;
  if (!rules.policy().AllowsDelete(save_file_path)) return;
  RemoveFile(rules.log(), save_file_path);
}

void RemoveFile(logger::Logger& log, const std::string& save_file_path) {
  if (save_file_path.empty()) return;
  // Deletes the name itself: a link there goes, never the file behind it, and
  // a link on the way that somebody else could have planted refuses the delete.
  auto parent = OpenParentDir(save_file_path);
  if (!parent.ok()) {
    log.ErrorfWithErr(parent.error(), "{} => delete failed:", save_file_path);
    return;
  }
  struct stat st {};
  const bool directory =
      ::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
    log.ErrorfWithErr(SysError("remove", save_file_path, errno), "{} => delete failed:", save_file_path);
    return;
  }
  SyncParent(log, *parent, "delete");
  log.Infof("{} => deleted", save_file_path);
}

Result<std::string> GetFileMD5(const std::string& file_path) {
  UniqueFd fd(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(fmt::format("failed to open file: {}", SysError("open", file_path, errno).message()));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return Fail("failed to hash file: cannot initialise MD5");
  }
  std::array<char, 64 * 1024> buffer;
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("failed to hash file: {}", SysError("read", file_path, errno).message()));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace corvane::agent::persistence
