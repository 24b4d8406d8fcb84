#include "common/rotating_file_writer.h"

#include "common/file_io.h"
#include "common/thread_start.h"
#include "common/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::uint64_t kMegabyte = 1024 * 1024;
constexpr int kDefaultMaxSizeMb = 100;
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewDirMode = 0744;
constexpr std::string_view kCompressSuffix = ".gz";
// Length of "2006-01-02T15-04-05.000".
constexpr std::size_t kTimestampLength = 23;

std::string ErrnoText(int err) { return std::strerror(err); }

// Splits "dir/name.ext" into "dir", "name" and ".ext". The extension is everything
// from the last dot of the file name, so "agent.log.1" keeps ".1".
struct PathParts {
  std::string dir;
  std::string stem;
  std::string ext;
};

PathParts SplitPath(const std::string& path) {
  PathParts parts;
  std::string base = path;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    parts.dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  } else {
    parts.dir = ".";
  }
  if (auto dot = base.rfind('.'); dot != std::string::npos) {
    parts.stem = base.substr(0, dot);
    parts.ext = base.substr(dot);
  } else {
    parts.stem = base;
  }
  return parts;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool ToCalendar(std::time_t secs, bool local_time, std::tm* out) {
  return local_time ? ::localtime_r(&secs, out) != nullptr : ::gmtime_r(&secs, out) != nullptr;
}

// Parses a time stamp written by FormatRotationTimestamp. Anything that would not
// format back to the same text (2026-02-31, stray characters) is rejected, so files
// that merely look similar are never taken for rotated ones.
std::optional<Clock::time_point> ParseRotationTimestamp(std::string_view text, bool local_time) {
  if (text.size() != kTimestampLength) return std::nullopt;
  int fields[7] = {};
  static constexpr std::size_t kStart[7] = {0, 5, 8, 11, 14, 17, 20};
  static constexpr std::size_t kWidth[7] = {4, 2, 2, 2, 2, 2, 3};
  for (int i = 0; i < 7; ++i) {
    int value = 0;
    for (std::size_t j = 0; j < kWidth[i]; ++j) {
      char c = text[kStart[i] + j];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    fields[i] = value;
  }
  std::tm tm{};
  tm.tm_year = fields[0] - 1900;
  tm.tm_mon = fields[1] - 1;
  tm.tm_mday = fields[2];
  tm.tm_hour = fields[3];
  tm.tm_min = fields[4];
  tm.tm_sec = fields[5];
  tm.tm_isdst = -1;
  // An error (-1) needs no check of its own: it fails the round trip below.
  std::time_t secs = local_time ? ::mktime(&tm) : ::timegm(&tm);
  auto t = Clock::from_time_t(secs) + std::chrono::milliseconds(fields[6]);
  if (FormatRotationTimestamp(t, local_time) != text) return std::nullopt;
  return t;
}

// Gzips `src` into `dst` with the mode bits of `src`. `dst` is durable before
// this returns, so the caller may then delete `src` without risking the data.
Status GzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(fmt::format("cannot open {}: {}", src, ErrnoText(errno)));
  UniqueFd in_closer(in);
  struct stat st {};
  if (::fstat(in, &st) != 0) return Fail(fmt::format("cannot stat {}: {}", src, ErrnoText(errno)));
  mode_t mode = st.st_mode & 0777;

  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) return Fail(fmt::format("cannot create {}: {}", dst, ErrnoText(errno)));
  UniqueFd out_closer(out);
  // open() is subject to the umask; the copy should read like the original.
  if (::fchmod(out, mode) != 0) {
    return Fail(fmt::format("cannot set mode of {}: {}", dst, ErrnoText(errno)));
  }

  z_stream zs{};
  // 16 + MAX_WBITS asks zlib for a gzip header and trailer instead of raw zlib.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(fmt::format("cannot compress {}: zlib initialisation failed", src));
  }
  struct DeflateEnd {
    z_stream* zs;
    ~DeflateEnd() { deflateEnd(zs); }
  } deflate_end{&zs};

  std::vector<unsigned char> in_buf(64 * 1024);
  std::vector<unsigned char> out_buf(64 * 1024);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    ssize_t n = ::read(in, in_buf.data(), in_buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("cannot read {}: {}", src, ErrnoText(errno)));
    }
    if (n == 0) flush = Z_FINISH;
    zs.next_in = in_buf.data();
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = out_buf.data();
      zs.avail_out = static_cast<uInt>(out_buf.size());
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return Fail(fmt::format("cannot compress {}: zlib stream error", src));
      std::size_t have = out_buf.size() - zs.avail_out;
      if (auto st_write = WriteAll(out, std::string_view(reinterpret_cast<const char*>(out_buf.data()), have), dst);
          !st_write.ok()) {
        return st_write;
      }
    } while (zs.avail_out == 0);
  }

  if (::fsync(out) != 0) return Fail(fmt::format("cannot sync {}: {}", dst, ErrnoText(errno)));
  if (::close(out_closer.Release()) != 0) {
    return Fail(fmt::format("cannot close {}: {}", dst, ErrnoText(errno)));
  }
  return Ok();
}

// One line per failure, written with a single call so lines from several writers
// do not interleave.
void ReportMaintenanceFailure(const std::string& message) {
  std::string line = fmt::format("rotating file writer: {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The thread that cleans up and compresses rotated files for every writer of
// the process. Rotations are rare, so it runs only while some pass is queued
// and ends when none is left: an idle process keeps no thread for its logs.
class MaintenanceThread {
 public:
  // Never destroyed: a pass may still run while the process exits.
  static MaintenanceThread& Get() {
    static auto* const thread = new MaintenanceThread();
    return *thread;
  }

  // Queues a pass of `owner` unless one is queued and not yet begun; fails
  // when no thread is there to serve it and none can be started.
  Status Queue(const void* owner, std::function<void()> pass) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const bool queued = std::any_of(queue_.begin(), queue_.end(), [owner](const auto& e) { return e.first == owner; });
    if (queued) return Ok();
    if (!running_) {
      auto thread = TryStartThread([this] { Loop(); });
      if (!thread.ok()) return Fail(thread.error());
      thread->detach();  // it ends by itself once the queue is empty
      running_ = true;
    }
    queue_.emplace_back(owner, std::move(pass));
    return Ok();
  }

  // Drops the queued pass of `owner` and waits for one of its under way.
  void Forget(const void* owner) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::erase_if(queue_, [owner](const auto& e) { return e.first == owner; });
    lock.Wait(idle_, [&]() REQUIRES(mu_) { return serving_ != owner; });
  }

 private:
  void Loop() EXCLUDES(mu_) {
    (void)pthread_setname_np(pthread_self(), "corvane-logfiles");
    MutexLock lock(mu_);
    while (!queue_.empty()) {
      auto [owner, pass] = std::move(queue_.front());
      queue_.pop_front();
      serving_ = owner;
      lock.Unlock();
      pass();
      lock.Lock();
      serving_ = nullptr;
      idle_.notify_all();
    }
    running_ = false;
  }

  Mutex mu_;
  std::condition_variable idle_;
  std::deque<std::pair<const void*, std::function<void()>>> queue_ GUARDED_BY(mu_);
  const void* serving_ GUARDED_BY(mu_) = nullptr;
  bool running_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::string FormatRotationTimestamp(std::chrono::system_clock::time_point t, bool local_time) {
  auto ms_total = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Floor division keeps times before 1970 on the right second.
  auto secs = ms_total / 1000;
  auto ms = ms_total % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::tm tm{};
  if (!ToCalendar(static_cast<std::time_t>(secs), local_time, &tm)) return "0000-00-00T00-00-00.000";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

RotatingFileWriter::RotatingFileWriter(RotatingFileWriterOptions options) : options_(std::move(options)) {}

RotatingFileWriter::~RotatingFileWriter() {
  {
    MutexLock lock(maintenance_mu_);
    stopping_ = true;
  }
  maintenance_cv_.notify_all();
  // Work still queued now is picked up by the next writer on this file, which
  // runs a pass when it opens it.
  MaintenanceThread::Get().Forget(this);
  MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint64_t RotatingFileWriter::MaxSizeBytes() const {
  if (options_.max_size_bytes_for_testing != 0) return options_.max_size_bytes_for_testing;
  // A zero or negative size would refuse every write; treat it as unset.
  int mb = options_.max_size_mb > 0 ? options_.max_size_mb : kDefaultMaxSizeMb;
  return static_cast<std::uint64_t>(mb) * kMegabyte;
}

std::chrono::system_clock::time_point RotatingFileWriter::Now() const {
  return options_.now ? options_.now() : Clock::now();
}

Status RotatingFileWriter::Write(std::string_view data) {
  MutexLock lock(mu_);
  const std::uint64_t limit = MaxSizeBytes();
  if (data.size() > limit) {
    return Fail(fmt::format("write length {} exceeds maximum file size {}", data.size(), limit));
  }
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(data.size()); !st.ok()) return st;
  } else if (size_ + data.size() > limit) {
    if (auto st = RotateLocked(); !st.ok()) return st;
  }
  std::size_t written = 0;
  Status st = WriteAll(fd_, data, options_.file_name, &written);
  size_ += written;
  return st;
}

Status RotatingFileWriter::Rotate() {
  MutexLock lock(mu_);
  return RotateLocked();
}

Status RotatingFileWriter::OpenExistingOrNew(std::size_t write_len) {
  // Leftovers of an earlier run (unfinished compression, a changed retention
  // policy) are dealt with as soon as the writer takes the file over.
  RequestMaintenance();

  struct stat st {};
  if (::stat(options_.file_name.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Fail(fmt::format("cannot stat {}: {}", options_.file_name, ErrnoText(errno)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a regular file", options_.file_name));
  if (static_cast<std::uint64_t>(st.st_size) + write_len > MaxSizeBytes()) return RotateLocked();

  int fd = ::open(options_.file_name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file we cannot append to is moved aside rather than stopping the log.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return Ok();
}

Status RotatingFileWriter::OpenNew() {
  const PathParts parts = SplitPath(options_.file_name);
  if (!parts.dir.empty() && parts.dir != ".") {
    if (auto st = MakeDirectories(parts.dir, kNewDirMode); !st.ok()) return st;
  }

  mode_t mode = kNewFileMode;
  bool keep_mode = false;
  struct stat st {};
  if (::stat(options_.file_name.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    keep_mode = true;
    // Two rotations in one millisecond (or a frozen test clock) would give the
    // same name and the rename would silently drop the earlier backup, so the
    // time stamp moves on until the name, and its compressed twin, are free.
    auto when = Now();
    std::string backup;
    for (int attempt = 0;; ++attempt) {
      if (attempt == 1000) return Fail(fmt::format("cannot find a free backup name for {}", options_.file_name));
      backup = JoinPath(parts.dir, parts.stem + "-" + FormatRotationTimestamp(when, options_.local_time) + parts.ext);
      struct stat taken {};
      if (::lstat(backup.c_str(), &taken) != 0 &&
          ::lstat((backup + std::string(kCompressSuffix)).c_str(), &taken) != 0) {
        break;
      }
      when += std::chrono::milliseconds(1);
    }
    if (::rename(options_.file_name.c_str(), backup.c_str()) != 0) {
      return Fail(fmt::format("cannot rename {} to {}: {}", options_.file_name, backup, ErrnoText(errno)));
    }
  }

  int fd = ::open(options_.file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Fail(fmt::format("cannot open {}: {}", options_.file_name, ErrnoText(errno)));
  // The umask would otherwise narrow the mode an operator gave the old file.
  if (keep_mode && ::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(fmt::format("cannot set mode of {}: {}", options_.file_name, ErrnoText(err)));
  }
  fd_ = fd;
  size_ = 0;
  return Ok();
}

Status RotatingFileWriter::RotateLocked() {
  if (fd_ >= 0) {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Fail(fmt::format("cannot close {}: {}", options_.file_name, ErrnoText(errno)));
  }
  if (auto st = OpenNew(); !st.ok()) return st;
  RequestMaintenance();
  return Ok();
}

void RotatingFileWriter::RequestMaintenance() {
  {
    MutexLock lock(maintenance_mu_);
    if (stopping_) return;
    ++maintenance_requested_;
  }
  if (auto queued = MaintenanceThread::Get().Queue(this, [this] { ServeMaintenance(); }); !queued.ok()) {
    // Without the thread the pass runs here, so rotated files still go when
    // they should; the writer's lock is held meanwhile, which keeps such
    // passes apart. The next request tries to start the thread again.
    ReportMaintenanceFailure(queued.error().message() + "; cleaning up on the writing thread");
    ServeMaintenance();
    return;
  }
  // Wakes WaitForMaintenance callers that wait for an earlier pass as well.
  maintenance_cv_.notify_all();
}

void RotatingFileWriter::WaitForMaintenance() {
  MutexLock lock(maintenance_mu_);
  const std::uint64_t target = maintenance_requested_;
  lock.Wait(maintenance_cv_, [&]() REQUIRES(maintenance_mu_) { return maintenance_done_ >= target || stopping_; });
}

void RotatingFileWriter::ServeMaintenance() {
  std::uint64_t serving = 0;
  {
    MutexLock lock(maintenance_mu_);
    if (stopping_) return;
    serving = maintenance_requested_;
  }
  RunMaintenance();
  {
    MutexLock lock(maintenance_mu_);
    maintenance_done_ = std::max(maintenance_done_, serving);
  }
  maintenance_cv_.notify_all();
}

void RotatingFileWriter::RunMaintenance() {
  const PathParts parts = SplitPath(options_.file_name);
  const std::string prefix = parts.stem + "-";
  const std::string active_name = parts.stem + parts.ext;

  // Rotated files grouped by time stamp: the plain file and its .gz twin are one backup.
  struct Backup {
    Clock::time_point when;
    std::string plain;
    std::string compressed;
  };
  std::map<std::string, Backup> by_stamp;

  DIR* dir = ::opendir(parts.dir.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return;  // nothing written yet, so nothing to clean up
    ReportMaintenanceFailure(fmt::format("cannot list {}: {}", parts.dir, ErrnoText(errno)));
    return;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == active_name) continue;
    bool compressed = false;
    std::string_view rest = name;
    if (rest.ends_with(kCompressSuffix)) {
      compressed = true;
      rest.remove_suffix(kCompressSuffix.size());
    }
    if (!rest.starts_with(prefix) || !rest.ends_with(parts.ext)) continue;
    if (rest.size() < prefix.size() + parts.ext.size()) continue;
    std::string_view stamp = rest.substr(prefix.size(), rest.size() - prefix.size() - parts.ext.size());
    auto when = ParseRotationTimestamp(stamp, options_.local_time);
    if (!when) continue;
    struct stat st {};
    if (::lstat(JoinPath(parts.dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Backup& backup = by_stamp[std::string(stamp)];
    backup.when = *when;
    (compressed ? backup.compressed : backup.plain) = JoinPath(parts.dir, name);
  }
  ::closedir(dir);

  std::vector<Backup> backups;
  backups.reserve(by_stamp.size());
  for (auto& [stamp, backup] : by_stamp) backups.push_back(std::move(backup));
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.when > b.when; });

  std::vector<Backup> keep;
  std::vector<Backup> drop;
  const auto cutoff = Now() - std::chrono::hours(24) * options_.max_age_days;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    bool too_many = options_.max_backups > 0 && i >= static_cast<std::size_t>(options_.max_backups);
    bool too_old = options_.max_age_days > 0 && backups[i].when < cutoff;
    (too_many || too_old ? drop : keep).push_back(std::move(backups[i]));
  }

  for (const Backup& backup : drop) {
    for (const std::string& path : {backup.plain, backup.compressed}) {
      if (path.empty()) continue;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        ReportMaintenanceFailure(fmt::format("cannot remove {}: {}", path, ErrnoText(errno)));
      }
    }
  }

  if (!options_.compress) return;
  for (const Backup& backup : keep) {
    if (backup.plain.empty()) continue;
    // A .gz beside a still present original is the remains of an interrupted
    // run; the original is the trustworthy copy, so it is compressed afresh.
    const std::string target = backup.plain + std::string(kCompressSuffix);
    if (auto st = GzipFile(backup.plain, target); !st.ok()) {
      ReportMaintenanceFailure(st.error().message());
      ::unlink(target.c_str());
      continue;
    }
    if (::unlink(backup.plain.c_str()) != 0 && errno != ENOENT) {
      ReportMaintenanceFailure(fmt::format("cannot remove {}: {}", backup.plain, ErrnoText(errno)));
    }
  }
}

}  // namespace corvane
