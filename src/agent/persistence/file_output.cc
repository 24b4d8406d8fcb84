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
#include "agent/persistence/gbk.h"
#include "agent/persistence/paths.h"
#include "agent/persistence/staged_file.h"
#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/sys_error.h"
#include "common/unique_fd.h"

namespace corvane::agent::persistence {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFileMode = 0666;  // before the umask, like every file the agent creates

// Copies `from` into a new temporary file beside `to`, flushes it and renames
// it over `to`: the target changes in one step even across filesystems.
Status CopyAcrossFilesystems(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail(SysError("open", from, errno));
  const fs::path target(to);
  const std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".tmp-" + UniqueWriteSuffix())).string();
  const auto copy = [&in, &from](int out, const std::string& temp_path) -> Status {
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
        return Fail(SysError("read", from, errno));
      }
      if (n == 0) return Ok();
      if (auto st = WriteAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)), temp_path); !st.ok()) {
        return st;
      }
    }
  };
  auto copied = ReplaceFileAtomically(to, {.temp_path = temp, .mode = kFileMode, .exclusive = true}, copy);
  if (!copied.ok()) return Fail(copied.error().cause);
  ::unlink(from.c_str());
  return Ok();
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

std::string NewStagingPath() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fmt::format("{}{}.{}.{}", DataPath(), kSourceFile, seconds, UniqueWriteSuffix());
}

Status createFile(const std::string& staging_path, std::string_view content, const std::string& encoding) {
  std::string gbk;
  if (IsGbk(encoding)) {
    gbk = EncodeGbk(content);
    content = gbk;
  }
  const fs::path dir = fs::path(staging_path).parent_path();
  if (!dir.empty() && !Exists(dir.string())) {
    if (auto st = MakeDirectories(dir.string(), kDirMode); !st.ok()) return st;
  }
  if (::unlink(staging_path.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", staging_path, errno));
  UniqueFd fd(::open(staging_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return Fail(SysError("open", staging_path, errno));
  return WriteAll(fd.get(), content, staging_path);
}

Status MoveIntoPlace(const std::string& staging, const std::string& target) {
  std::string destination = target;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    destination = (fs::path(target) / fs::path(staging).filename()).string();
  }
  if (::rename(staging.c_str(), destination.c_str()) == 0) return Ok();
  if (errno != EXDEV) return Fail(SysError("rename", staging, errno));
  return CopyAcrossFilesystems(staging, destination);
}

Result<std::string, WriteError> OutPutFileContent(const model::FileConfigModel& config_file) {
  if (config_file.FileName.empty()) {
    // "is not exit" is the established wording of these two lines; keep it as it is.
    auto message = fmt::format("fileName is not exit: {}", model::ToLogText(config_file));
    logger::Warnf("{}", message);
    return Fail(message);
  }
  if (config_file.Persistent.Path.empty()) {
    auto message = fmt::format("filePath is not exit: {}", model::ToLogText(config_file));
    logger::Warnf("{}", message);
    return Fail(message);
  }
  logger::Infof("output file content start, fileName: {}", config_file.FileName);

  const std::string staging = NewStagingPath();
  // Whatever fails from here on, the staging file does not stay behind.
  struct StagingGuard {
    const std::string& path;
    bool moved = false;
    ~StagingGuard() {
      if (!moved) ::unlink(path.c_str());
    }
  } guard{staging};
  if (auto st = createFile(staging, config_file.Content, config_file.Persistent.Encoding); !st.ok()) {
    logger::ErrorfWithErr(st.error(), "create file {} error:", config_file.FileName);
    return Fail(st.error());
  }
  if (auto st = PrepareStagedFile(config_file, staging); !st.ok()) return Fail(st.error());

  const std::string target = model::LocalPath(config_file);
  const fs::path target_dir = fs::path(target).parent_path();
  if (!Exists(target_dir.string())) {
    if (auto st = MakeDirectories(target_dir.string(), kDirMode); !st.ok()) {
      logger::ErrorfWithErr(st.error(), "failed to create dir: {}", target);
      return Fail(st.error());
    }
  }

  if (auto st = MoveIntoPlace(staging, target); !st.ok()) {
    logger::ErrorfWithErr(st.error(), "Failed to move file from {} to {}", staging, target);
    return Fail(st.error());
  }
  guard.moved = true;
  logger::Infof("File moved successfully from  {} to {}", staging, target);
  logger::Infof("output file content end, fileName: {}", config_file.FileName);

  command::StartExecCommand(target, config_file.Persistent.PostCmd);

  auto md5 = GetFileMD5(target);
  return md5.ok() ? std::move(md5).value() : std::string();
}

WriteOutcome WriteRecord(model::FileConfigModel& record) {
  auto md5 = OutPutFileContent(record);
  if (!md5.ok()) {
    logger::ErrorfWithErr(md5.error().cause(),
                          "OutPutFileContent failed, fileModel {}, err:", model::ToLogText(record));
    return md5.error().rejected() ? WriteOutcome::kRejected : WriteOutcome::kFailed;
  }
  record.FileMd5 = *md5;
  return WriteOutcome::kWritten;
}

void RemoveLeftoverStagingFiles() {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(DataPath(), fs::directory_options::skip_permission_denied, ec), end;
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
      logger::Infof("removed the staging file {} of an earlier run", it->path().string());
    } else {
      logger::ErrorfWithErr(SysError("remove", it->path().string(), errno), "staging file of an earlier run:");
    }
  }
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void RemoveFile(const std::string& save_file_path) {
  if (save_file_path.empty()) return;
  if (::remove(save_file_path.c_str()) != 0) {
    logger::ErrorfWithErr(SysError("remove", save_file_path, errno), "{} => delete failed:", save_file_path);
    return;
  }
  logger::Infof("{} => deleted", save_file_path);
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
