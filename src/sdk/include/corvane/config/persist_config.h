// On-disk persistence settings shared by the two local caches (service data
// under consumer.localCache, configuration files under config.localCache).
#pragma once

#include <string>

#include "corvane/base/export.h"
#include "corvane/config/setting_value.h"

namespace corvane {

class CORVANE_EXPORT PersistConfig {
 public:
  const std::string& GetPersistDir() const { return persist_dir_; }
  void SetPersistDir(std::string dir) { persist_dir_ = std::move(dir); }
  // Persisting is on unless switched off explicitly.
  bool IsPersistEnable() const { return persist_enable_.GetOr(true); }
  void SetPersistEnable(bool enable) { persist_enable_.Set(enable); }
  int GetPersistMaxWriteRetry() const { return persist_max_write_retry_; }
  void SetPersistMaxWriteRetry(int retries) { persist_max_write_retry_ = retries; }
  int GetPersistMaxReadRetry() const { return persist_max_read_retry_; }
  void SetPersistMaxReadRetry(int retries) { persist_max_read_retry_ = retries; }
  Duration GetPersistRetryInterval() const { return persist_retry_interval_.Get(); }
  void SetPersistRetryInterval(Duration interval) { persist_retry_interval_.Set(interval); }

 protected:
  void SetPersistDefaults(const std::string& default_dir);

  std::string persist_dir_;
  Optional<bool> persist_enable_;
  int persist_max_write_retry_ = 0;
  int persist_max_read_retry_ = 0;
  Optional<Duration> persist_retry_interval_;
};

}  // namespace corvane
