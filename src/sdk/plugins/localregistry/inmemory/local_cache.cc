#include "sdk/plugins/localregistry/inmemory/local_cache.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/file_io.h"
#include "corvane/config/configuration.h"
#include "corvane/log.h"
#include "sdk/model/file_paths.h"
#include "sdk/plugin/registry.h"
#include "sdk/model/atomic_file.h"

namespace corvane::localregistry {
namespace {

constexpr mode_t kBackupFileMode = 0600;

// Backup files hold one JSON value; whatever follows it (a second value left
// by an interrupted tool, trailing garbage) is not part of the message.
std::string_view FirstJsonValue(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return text;
  const char open = text[begin];
  if (open != '{' && open != '[') return text;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return text.substr(begin, i - begin + 1);
    }
  }
  return text;
}

}  // namespace

LocalCache::~LocalCache() { (void)Destroy(); }

SDKStatus LocalCache::Init(InitContext& ctx) {
  if (auto st = PluginBase::Init(ctx); !st.ok()) return st;
  const LocalCacheConfigImpl& cache = ctx.Config->GetConsumer().GetLocalCache();
  persist_dir_ = ReplaceHomeVar(cache.GetPersistDir());
  persist_enable_ = cache.IsPersistEnable();
  max_write_retry_ = cache.GetPersistMaxWriteRetry();
  max_read_retry_ = cache.GetPersistMaxReadRetry();
  retry_interval_ = cache.GetPersistRetryInterval();
  log::Base()->Infof("LocalCache Real persistDir:{}", persist_dir_);
  if (persist_enable_) {
    if (auto dir = EnsureAndVerifyDir(persist_dir_); !dir.ok()) {
      return Fail(NewSDKError(ErrCodeAPIInvalidConfig, dir.error(), "fail to init cachePersistHandler"));
    }
  }
  return {};
}

SDKStatus LocalCache::Start() {
  if (!persist_enable_) return {};
  std::lock_guard lock(tasks_mu_);
  if (started_ || run_.IsDestroyed()) return {};
  started_ = true;
  ScheduleBatchLocked();
  return {};
}

SDKStatus LocalCache::Destroy() {
  run_.Destroy();
  tasks_.Close();
  std::lock_guard lock(tasks_mu_);
  if (started_ && !stop_logged_) {
    stop_logged_ = true;
    log::Base()->Infof("eliminateExpiredCache of inmemory localRegistry has been terminated");
  }
  return {};
}

std::string LocalCache::PathOf(const std::string& file) const {
  if (persist_dir_.empty()) return std::filesystem::path(file).lexically_normal().string();
  return std::filesystem::path(persist_dir_ + "/" + file).lexically_normal().string();
}

SDKStatus LocalCache::PersistMessage(const std::string& file, const google::protobuf::Message& message) {
  if (!persist_enable_) return {};
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  std::lock_guard lock(tasks_mu_);
  persist_tasks_[file] = std::move(copy);
  ScheduleBatchLocked();
  return {};
}

void LocalCache::ScheduleBatchLocked() {
  if (!started_ || batch_scheduled_ || persist_tasks_.empty() || run_.IsDestroyed()) return;
  // Later writes of the same file within the window replace earlier ones.
  batch_scheduled_ = tasks_.After(kPersistBatchInterval, [this] { SaveBatch(); });
}

void LocalCache::SaveBatch() {
  std::map<std::string, std::unique_ptr<google::protobuf::Message>> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(persist_tasks_);
  }
  for (const auto& [file, message] : tasks) {
    if (run_.IsDestroyed()) return;
    SaveMessageToFile(file, *message);
  }
  std::lock_guard lock(tasks_mu_);
  batch_scheduled_ = false;
  ScheduleBatchLocked();
}

void LocalCache::SaveMessageToFile(const std::string& file, const google::protobuf::Message& message) {
  const std::string path = PathOf(file);
  log::Base()->Infof("Start to save cache to file {}", path);
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(message, &json).ok()) {
    log::Base()->Errorf("Fail to marshal the service response for {}", path);
    return;
  }
  const int attempts = std::max(max_write_retry_, 0) + 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto written = WriteFileAtomically(path, json, kBackupFileMode);
    if (written.ok()) {
      log::Base()->Infof("Success to write cache file {}", path);
      return;
    }
    if (attempt > 0) {
      log::Base()->Warnf("Fail to write cache file {}, error: {}, retry times: {}", path, written.error()->Error(),
                         attempt);
    }
    if (!run_.WaitFor(retry_interval_)) return;
  }
}

SDKStatus LocalCache::LoadPersistedMessage(const std::string& file, google::protobuf::Message& message) {
  const std::string path = PathOf(file);
  log::Base()->Infof("Start to load cache from {}", path);
  std::string last_error;
  int decode_attempts = 0;
  const int attempts = std::max(max_read_retry_, 0) + 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto text = ReadWholeFile(path);
    if (!text.ok()) {
      // A file that cannot be read will not become readable by waiting a moment.
      last_error = NewSDKError(ErrCodeDiskError, text.error(), "fail to read file cache")->Error();
      break;
    }
    ++decode_attempts;
    // Decoded apart, so that `message` stays as it was unless the whole file decodes.
    std::unique_ptr<google::protobuf::Message> decoded(message.New());
    const auto status = google::protobuf::util::JsonStringToMessage(std::string(FirstJsonValue(*text)), decoded.get());
    if (status.ok()) {
      message.CopyFrom(*decoded);
      return {};
    }
    last_error = "Fail to unmarshal file cache: " + std::string(status.message());
    if (attempt + 1 < attempts && !run_.WaitFor(retry_interval_)) break;
  }
  return Fail(NewSDKError(ErrCodeDiskError, nullptr, "load message from {} failed after retry {} times {}", path,
                          decode_attempts, last_error));
}

void RegisterInMemoryLocalRegistry() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterLocalRegistryType();
    RegisterPlugin([] { return std::make_unique<LocalCache>(); });
  });
}

}  // namespace corvane::localregistry
