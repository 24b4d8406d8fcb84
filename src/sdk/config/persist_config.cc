/*
 * Fills the persistence settings of a config that derives from PersistConfig: the directory from
 * the caller's default, the enable flag, write and read retry counts (5 and 1) and a one-second
 * retry interval, each only where none was configured.
 */
#include "corvane/config/persist_config.h"

#include <chrono>

namespace corvane {
namespace {

constexpr int kDefaultPersistMaxWriteRetry = 5;
constexpr int kDefaultPersistMaxReadRetry = 1;
constexpr Duration kDefaultPersistRetryInterval = std::chrono::seconds(1);

}  // namespace

// The caller chooses the directory; the local cache passes "./corvane/backup".
void PersistConfig::SetPersistDefaults(const std::string& default_dir) {
  FillIfZero(persist_dir_, default_dir);
  persist_enable_.SetDefault(true);
  FillIfZero(persist_max_write_retry_, kDefaultPersistMaxWriteRetry);
  FillIfZero(persist_max_read_retry_, kDefaultPersistMaxReadRetry);
  persist_retry_interval_.SetDefault(kDefaultPersistRetryInterval);
}

}  // namespace corvane
