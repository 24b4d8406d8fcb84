#include "sdk/model/cache_file_io.h"

#include <algorithm>
#include <filesystem>

#include "common/file_io.h"
#include "corvane/log.h"
#include "sdk/model/atomic_file.h"

namespace corvane {

std::string CachePath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return std::filesystem::path(name).lexically_normal().string();
  return std::filesystem::path(dir + "/" + name).lexically_normal().string();
}

bool SaveCacheFileAttempt(const std::string& path, const std::string& text, mode_t mode, int attempt) {
  if (attempt == 0) log::Base()->Infof("Start to save cache to file {}", path);
  auto written = WriteFileAtomically(path, text, mode);
  if (written.ok()) {
    log::Base()->Infof("Success to write cache file {}", path);
    return true;
  }
  if (attempt > 0) {
    log::Base()->Warnf("Fail to write cache file {}, error: {}, retry times: {}", path, written.error()->Error(),
                       attempt);
  }
  return false;
}

void SaveCacheFile(const std::string& path, const std::string& text, mode_t mode, int attempts,
                   const CacheRetryPause& pause) {
  attempts = std::max(attempts, 1);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (SaveCacheFileAttempt(path, text, mode, attempt)) return;
    if (!pause(attempt + 1 == attempts)) return;
  }
}

SDKStatus LoadCacheFile(const std::string& path, int attempts, const CacheDecoder& decode,
                        const CacheRetryPause& pause) {
  log::Base()->Infof("Start to load cache from {}", path);
  std::string last_error;
  int decodes = 0;
  attempts = std::max(attempts, 1);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto text = ReadWholeFile(path);
    if (!text.ok()) {
      last_error = NewSDKError(ErrCodeDiskError, text.error(), "fail to read file cache")->Error();
      break;
    }
    ++decodes;
    auto problem = decode(*text);
    if (!problem) return {};
    last_error = std::move(*problem);
    if (!pause(attempt + 1 == attempts)) break;
  }
  // The inner failure's text is carried as it is in the detail rather than as a cause.
  return Fail(NewSDKError(ErrCodeDiskError, nullptr, "load message from {} failed after retry {} times {}", path,
                          decodes, last_error));
}

}  // namespace corvane
