// One agent per data directory: two agents on one directory would overwrite
// each other's snapshots and staging files and run every post command twice.
//
//   auto lock = DataDirLock::Acquire("/var/lib/corvane/");
//   if (!lock.ok()) { log.Errorf("{}", lock.error().message()); exit(1); }
//   // held until `*lock` is destroyed or the process ends
#pragma once

#include <string>

#include "corvane/base/result.h"

namespace corvane::agent::app {

class DataDirLock {
 public:
  static constexpr const char* kFileName = "agent.lock";

  // Creates the directory (0700) when missing, then takes an exclusive flock
  // on its lock file and writes this process's PID into it. Fails, naming the
  // holder's PID, when another process holds it.
  static Result<DataDirLock> Acquire(const std::string& data_dir);

  DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataDirLock& operator=(DataDirLock&&) = delete;
  DataDirLock(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace corvane::agent::app
