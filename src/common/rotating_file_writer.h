// RotatingFileWriter: an append-only log file that rotates by size.
//
// When a write would take the active file past `max_size_mb`, the file is
// renamed to <base>-<time stamp><ext> (time stamp "2006-01-02T15-04-05.000",
// UTC or local time by option) and a new active file is started with the mode
// of the old one. Rotated files beyond `max_backups` or older than
// `max_age_days` (as told by the time stamp in their names) are deleted and,
// with `compress`, the remaining rotated files are gzipped to <name>.gz. Clean-up
// and compression run on one background thread shared by every writer of the
// process, which runs only while some pass is queued; the destructor drops its
// writer's queued pass and waits for one under way.
//
// The agent's log and the client library's six logs all write through this.
//
//   RotatingFileWriter writer({.file_name = "logs/agent.log", .max_size_mb = 128,
//                              .max_backups = 7, .max_age_days = 1, .compress = true});
//   auto st = writer.Write("one line\n");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "corvane/base/mutex.h"
#include "corvane/base/result.h"

namespace corvane {

struct RotatingFileWriterOptions {
  std::string file_name;    // path of the active file; directories are created on first write (0744)
  int max_size_mb = 100;    // rotate when a write would pass this size
  int max_backups = 0;      // rotated files kept at most; 0 keeps all
  int max_age_days = 0;     // days a rotated file may stay; 0 keeps them whatever their age
  bool compress = false;    // gzip rotated files in the background
  bool local_time = false;  // time stamps in rotated names: local time, else UTC
  // Size limit in bytes when non-zero; overrides max_size_mb. Lets tests rotate small files.
  std::uint64_t max_size_bytes_for_testing = 0;
  // Clock used for rotation time stamps and the age limit; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

class RotatingFileWriter {
 public:
  explicit RotatingFileWriter(RotatingFileWriterOptions options);
  ~RotatingFileWriter();

  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends `data` whole (one call never splits across two files). Thread-safe.
  // Fails when the file cannot be opened or written, or when `data` alone is
  // larger than the size limit.
  Status Write(std::string_view data);

  // Rotates now, even when the active file is below the limit.
  Status Rotate();

  // Blocks until every clean-up and compression requested so far has finished.
  void WaitForMaintenance();

  const RotatingFileWriterOptions& options() const { return options_; }

 private:
  Status OpenExistingOrNew(std::size_t write_len) REQUIRES(mu_);
  Status OpenNew() REQUIRES(mu_);
  Status RotateLocked() REQUIRES(mu_);
  void RequestMaintenance() EXCLUDES(maintenance_mu_);
  // One pass serving every request made up to its start.
  void ServeMaintenance() EXCLUDES(maintenance_mu_);
  void RunMaintenance();
  std::uint64_t MaxSizeBytes() const;
  std::chrono::system_clock::time_point Now() const;

  RotatingFileWriterOptions options_;

  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::uint64_t size_ GUARDED_BY(mu_) = 0;

  Mutex maintenance_mu_;
  std::condition_variable maintenance_cv_;
  std::uint64_t maintenance_requested_ GUARDED_BY(maintenance_mu_) = 0;
  std::uint64_t maintenance_done_ GUARDED_BY(maintenance_mu_) = 0;
  bool stopping_ GUARDED_BY(maintenance_mu_) = false;
};

// Formats a rotation time stamp: "2006-01-02T15-04-05.000".
std::string FormatRotationTimestamp(std::chrono::system_clock::time_point t, bool local_time);

}  // namespace corvane
