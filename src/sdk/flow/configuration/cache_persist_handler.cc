#include "sdk/flow/configuration/cache_persist_handler.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/change_probe.h"
#include "common/executor.h"
#include "common/json_text.h"
#include "common/query_escape.h"
#include "common/sys_error.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/log.h"
#include "sdk/model/atomic_file.h"
#include "sdk/model/cache_file_io.h"
#include "sdk/model/file_paths.h"
#include "sdk/model/health_board.h"

namespace corvane::configuration {
namespace {

using configconnector::ConfigFileRecord;
using configconnector::ConfigFileTag;
using Json = nlohmann::json;
// A decoding problem, described; empty when the value decoded.
using Problem = std::optional<std::string>;

constexpr mode_t kCacheFileMode = 0600;

// "<prefix> <inner>": the form every prefixed load error takes.
std::string Prefixed(std::string_view prefix, std::string_view inner) { return fmt::format("{} {}", prefix, inner); }

nlohmann::ordered_json ToCacheJson(const ConfigFileRecord& record) {
  nlohmann::ordered_json tags = nullptr;  // a release without tags is saved as null, not []
  if (!record.Tags.empty()) {
    tags = nlohmann::ordered_json::array();
    for (const auto& tag : record.Tags) {
      nlohmann::ordered_json item = nlohmann::ordered_json::object();
      item["Key"] = tag.Key;
      item["Value"] = tag.Value;
      tags.push_back(std::move(item));
    }
  }
  nlohmann::ordered_json persistent = nlohmann::ordered_json::object();
  persistent["Encoding"] = record.Persistent.Encoding;
  persistent["Path"] = record.Persistent.Path;
  persistent["PostCmd"] = record.Persistent.PostCmd;

  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["Namespace"] = record.Namespace;
  json["FileGroup"] = record.FileGroup;
  json["FileName"] = record.FileName;
  json["SourceContent"] = record.SourceContent;
  json["Version"] = record.Version;
  json["Md5"] = record.Md5;
  json["Encrypted"] = record.Encrypted;
  json["PublicKey"] = record.PublicKey;
  json["Tags"] = std::move(tags);
  json["VersionName"] = record.VersionName;
  json["NotExist"] = record.NotExist;
  json["Mode"] = static_cast<std::int32_t>(record.Mode);
  json["Persistent"] = std::move(persistent);
  return json;
}

// Names what was found, and where, the way decoders usually do: "cannot
// unmarshal number -1 into field ConfigFile.Version of type uint64".
Problem TypeMismatch(const Json& value, std::string_view field, std::string_view type) {
  std::string kind;
  switch (value.type()) {
    case Json::value_t::string:
      kind = "string";
      break;
    case Json::value_t::boolean:
      kind = "bool";
      break;
    case Json::value_t::array:
      kind = "array";
      break;
    case Json::value_t::object:
      kind = "object";
      break;
    default:
      kind = "number " + value.dump();
      break;
  }
  if (field.empty()) return fmt::format("cannot unmarshal {} into value of type {}", kind, type);
  return fmt::format("cannot unmarshal {} into field {} of type {}", kind, field, type);
}

// The member's value; nullptr when it is missing or null, which both leave the field as it was.
const Json* Member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Problem DecodeString(const Json& object, std::string_view owner, const char* key, std::string& out) {
  const Json* value = Member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return TypeMismatch(*value, fmt::format("{}.{}", owner, key), "string");
  out = value->get_ref<const std::string&>();
  return std::nullopt;
}

Problem DecodeBool(const Json& object, const char* key, bool& out) {
  const Json* value = Member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) return TypeMismatch(*value, fmt::format("ConfigFile.{}", key), "bool");
  out = value->get<bool>();
  return std::nullopt;
}

Problem DecodeVersion(const Json& object, std::uint64_t& out) {
  const Json* value = Member(object, "Version");
  if (value == nullptr) return std::nullopt;
  // Negative, fractional and too large numbers all fail: none is a version.
  if (!value->is_number_unsigned()) return TypeMismatch(*value, "ConfigFile.Version", "uint64");
  out = value->get<std::uint64_t>();
  return std::nullopt;
}

Problem DecodeMode(const Json& object, GetConfigFileRequestMode& out) {
  const Json* value = Member(object, "Mode");
  if (value == nullptr) return std::nullopt;
  bool fits = false;
  if (value->is_number_unsigned()) {
    fits = value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  } else if (value->is_number_integer()) {
    fits = value->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min();
  }
  if (!fits) return TypeMismatch(*value, "ConfigFile.Mode", "GetConfigFileRequestMode");
  out = static_cast<GetConfigFileRequestMode>(value->get<std::int32_t>());
  return std::nullopt;
}

Problem DecodeTags(const Json& object, std::vector<ConfigFileTag>& out) {
  const Json* value = Member(object, "Tags");
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) return TypeMismatch(*value, "ConfigFile.Tags", "[]ConfigFileTag");
  std::vector<ConfigFileTag> tags;
  tags.reserve(value->size());
  for (const auto& item : *value) {
    ConfigFileTag& tag = tags.emplace_back();
    if (item.is_null()) continue;
    if (!item.is_object()) return TypeMismatch(item, "ConfigFile.Tags", "ConfigFileTag");
    if (auto problem = DecodeString(item, "ConfigFileTag", "Key", tag.Key)) return problem;
    if (auto problem = DecodeString(item, "ConfigFileTag", "Value", tag.Value)) return problem;
  }
  out = std::move(tags);
  return std::nullopt;
}

Problem DecodePersistent(const Json& object, Persistent& out) {
  const Json* value = Member(object, "Persistent");
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) return TypeMismatch(*value, "ConfigFile.Persistent", "Persistent");
  for (auto [key, field] : {std::pair{"Encoding", &out.Encoding}, {"Path", &out.Path}, {"PostCmd", &out.PostCmd}}) {
    if (auto problem = DecodeString(*value, "Persistent", key, *field)) return problem;
  }
  return std::nullopt;
}

// Parses without letting the parser's exceptions out; the error text loses the
// library's "[json.exception...]" tag, which says nothing to a reader of logs.
Problem ParseJson(const std::string& text, Json& out) {
  try {
    out = Json::parse(text);
    return std::nullopt;
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    if (const auto tag_end = what.find("] "); !what.empty() && what.front() == '[' && tag_end != what.npos) {
      what.remove_prefix(tag_end + 2);
    }
    return std::string(what);
  }
}

// Keys present overwrite `record`'s fields; unknown keys are ignored; a null
// document or member changes nothing.
Problem DecodeCacheJson(const std::string& text, ConfigFileRecord& record) {
  Json json;
  if (auto problem = ParseJson(text, json)) return problem;
  if (json.is_null()) return std::nullopt;
  if (!json.is_object()) return TypeMismatch(json, "", "ConfigFile");
  for (auto [key, field] : {std::pair{"Namespace", &record.Namespace},
                            {"FileGroup", &record.FileGroup},
                            {"FileName", &record.FileName},
                            {"SourceContent", &record.SourceContent},
                            {"Md5", &record.Md5},
                            {"PublicKey", &record.PublicKey},
                            {"VersionName", &record.VersionName}}) {
    if (auto problem = DecodeString(json, "ConfigFile", key, *field)) return problem;
  }
  if (auto problem = DecodeVersion(json, record.Version)) return problem;
  if (auto problem = DecodeBool(json, "Encrypted", record.Encrypted)) return problem;
  if (auto problem = DecodeBool(json, "NotExist", record.NotExist)) return problem;
  if (auto problem = DecodeMode(json, record.Mode)) return problem;
  if (auto problem = DecodeTags(json, record.Tags)) return problem;
  return DecodePersistent(json, record.Persistent);
}

}  // namespace

// Saves and deletes of cache files done off the caller's thread: a slow or
// full disk never holds up a release on its way to its listeners. One strand
// does them in order; pending work is kept per path, the latest winning.
class CacheBackgroundWriter {
 public:
  explicit CacheBackgroundWriter(std::string dir) : dir_(std::move(dir)), strand_(tasks_) {}
  ~CacheBackgroundWriter() { tasks_.Close(); }
  CacheBackgroundWriter(const CacheBackgroundWriter&) = delete;
  CacheBackgroundWriter& operator=(const CacheBackgroundWriter&) = delete;

  void SetRetry(BackOffOptions retry) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    backoff_ = BackOff(retry);
  }

  void SetHealthBoard(std::shared_ptr<HealthBoard> board) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    health_ = std::move(board);
  }

  // `text`: the file's new content; nothing: the file is to go.
  void Put(const std::string& path, std::optional<std::string> text) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    pending_[path] = std::move(text);
    if (scheduled_) return;  // a pass (or a retry after a failure) is on its way
    scheduled_ = strand_.Post([this] { Drain(); });
  }

 private:
  // One attempt at everything pending; what failed waits for the next pass.
  void Drain() EXCLUDES(mu_) {
    std::map<std::string, std::optional<std::string>> work;
    {
      MutexLock lock(mu_);
      work.swap(pending_);
    }
    std::map<std::string, std::optional<std::string>> failed;
    std::string first_error;
    for (auto& [path, text] : work) {
      std::string error;
      if (text) {
        auto written = WriteFileAtomically(path, *text, kCacheFileMode);
        if (!written.ok()) error = written.error()->Error();
        if (error.empty()) ChangeProbe::Mark("cache_written", path, 0);
      } else if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        error = SysError("remove", path, errno).message();
      }
      if (error.empty()) continue;
      if (first_error.empty()) first_error = error;
      failed.emplace(path, std::move(text));
    }
    // The board hears the change after the lock is let go (its observer may
    // take locks of its own); passes run one at a time on the strand, so the
    // changes still reach it in order.
    std::shared_ptr<HealthBoard> health;
    bool started = false;
    bool ended = false;
    {
      MutexLock lock(mu_);
      for (auto& [path, text] : failed) pending_.try_emplace(path, std::move(text));  // a newer request wins
      if (!failed.empty()) {
        const auto delay = backoff_.Next();
        if (!failing_) {
          failing_ = started = true;
          log::Base()->Warnf(
              "Fail to write cache files in {}: {}; releases are served without their cache, "
              "which is retried in the background",
              dir_, first_error);
        }
        scheduled_ = strand_.After(delay, [this] { Drain(); });
      } else {
        if (failing_) {
          failing_ = false;
          ended = true;
          log::Base()->Infof("Cache files in {} are written again", dir_);
        }
        backoff_.Reset();
        scheduled_ = !pending_.empty() && strand_.Post([this] { Drain(); });
      }
      health = health_;
    }
    if (!health) return;
    if (started) health->Report(HealthState::kCacheUnwritable, true, first_error);
    if (ended) health->Report(HealthState::kCacheUnwritable, false);
  }

  const std::string dir_;
  Mutex mu_;
  std::map<std::string, std::optional<std::string>> pending_ GUARDED_BY(mu_);
  bool scheduled_ GUARDED_BY(mu_) = false;
  bool failing_ GUARDED_BY(mu_) = false;
  std::shared_ptr<HealthBoard> health_ GUARDED_BY(mu_);
  BackOff backoff_ GUARDED_BY(mu_){
      BackOffOptions{.initial = std::chrono::seconds(1), .multiplier = 2.0, .max = std::chrono::seconds(60)}};
  TaskGroup tasks_;
  Strand strand_;
};

std::string CacheFileName(std::string_view ns, std::string_view group, std::string_view file_name) {
  return "config#" + QueryEscape(ns) + "#" + QueryEscape(group) + "#" + QueryEscape(file_name) + ".json";
}

CachePersistHandler::CachePersistHandler(std::string persist_dir, int max_write_retry, int max_read_retry,
                                         std::chrono::nanoseconds retry_interval, Sleeper sleeper)
    : persist_dir_(std::move(persist_dir)),
      max_write_retry_(max_write_retry),
      max_read_retry_(max_read_retry),
      retry_interval_(retry_interval),
      sleeper_(std::move(sleeper)),
      background_(std::make_shared<CacheBackgroundWriter>(persist_dir_)) {
  if (!sleeper_) sleeper_ = [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); };
  // Background retries start at the configured pause between attempts and
  // double up to a minute; a floor keeps a zero pause from spinning on a bad disk.
  const auto first = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(retry_interval),
                                std::chrono::milliseconds(10), std::chrono::milliseconds(60000));
  background_->SetRetry({.initial = first, .multiplier = 2.0, .max = std::chrono::milliseconds(60000)});
}

std::string CachePersistHandler::PathOf(const std::string& file_name) const {
  return CachePath(persist_dir_, file_name);
}

void CachePersistHandler::Pause() const { sleeper_(retry_interval_); }

// Every failed attempt is followed by a pause, the last one included.
CacheRetryPause CachePersistHandler::PauseAfterEveryFailure() const {
  return [this](bool) {
    Pause();
    return true;
  };
}

void CachePersistHandler::SaveMessageToFile(const std::string& file_name, const ConfigFileRecord& record) const {
  // A negative retry count still means one attempt: a save that silently does nothing helps no one.
  SaveCacheFile(PathOf(file_name), WriteJson(ToCacheJson(record)), kCacheFileMode, std::max(max_write_retry_, 0) + 1,
                PauseAfterEveryFailure());
}

void CachePersistHandler::SaveInBackground(const std::string& file_name, const ConfigFileRecord& record) const {
  background_->Put(PathOf(file_name), WriteJson(ToCacheJson(record)));
}

void CachePersistHandler::DeleteInBackground(const std::string& file_name) const {
  background_->Put(PathOf(file_name), std::nullopt);
}

void CachePersistHandler::SetBackgroundRetry(BackOffOptions retry) { background_->SetRetry(retry); }

void CachePersistHandler::SetHealthBoard(std::shared_ptr<HealthBoard> board) {
  background_->SetHealthBoard(std::move(board));
}

SDKStatus CachePersistHandler::LoadMessageFromFile(const std::string& file_name, ConfigFileRecord& record) const {
  const auto decode = [&record](const std::string& text) -> Problem {
    ConfigFileRecord decoded = record;  // the caller's record stays as it was unless the whole file decodes
    if (auto problem = DecodeCacheJson(text, decoded)) return Prefixed("Fail to unmarshal file cache: ", *problem);
    record = std::move(decoded);
    return std::nullopt;
  };
  return LoadCacheFile(PathOf(file_name), std::max(max_read_retry_, 0) + 1, decode, PauseAfterEveryFailure());
}

void CachePersistHandler::LoadMessageFromFileThen(const std::string& file_name, ConfigFileRecord record,
                                                  const std::shared_ptr<TaskGroup>& tasks, LoadDone done) const {
  auto loaded = std::make_shared<ConfigFileRecord>(std::move(record));
  const auto decode = [loaded](const std::string& text) -> Problem {
    ConfigFileRecord decoded = *loaded;  // the record stays as it was unless the whole file decodes
    if (auto problem = DecodeCacheJson(text, decoded)) return Prefixed("Fail to unmarshal file cache: ", *problem);
    *loaded = std::move(decoded);
    return std::nullopt;
  };
  // Every failed attempt is followed by a pause, the last one included, as in the synchronous load.
  const auto pause = [tasks, interval = std::chrono::duration_cast<TaskGroup::Duration>(retry_interval_)](
                         bool, std::function<void()> resume) { (void)tasks->After(interval, std::move(resume)); };
  LoadCacheFileThen(
      PathOf(file_name), std::max(max_read_retry_, 0) + 1, decode, pause,
      [loaded, done = std::move(done)](SDKStatus status) { done(std::move(status), std::move(*loaded)); });
}

void CachePersistHandler::DeleteCacheFromFile(const std::string& file_name) const {
  const std::string path = PathOf(file_name);
  log::Base()->Infof("Start to delete cache for {}", path);
  const int attempts = std::max(max_write_retry_, 0) + 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (std::remove(path.c_str()) == 0) {
      log::Base()->Infof("Success to delete cache file {}", path);
      return;
    }
    const int err = errno;
    const std::string error = SysError("remove", path, err).message();
    if (err == ENOENT) {
      log::Base()->Warnf("Fail to delete cache file {}, error {} is not retryable, stop retrying", path, error);
      return;
    }
    // "retrytimes" is the established wording of this line; keep it as it is.
    log::Base()->Warnf("Fail to delete cache file {}, because {}, next retrytimes {}", path, error, attempt);
    Pause();
  }
}

SDKResult<std::unique_ptr<CachePersistHandler>> NewCachePersistHandler(std::string persist_dir, int max_write_retry,
                                                                       int max_read_retry,
                                                                       std::chrono::nanoseconds retry_interval,
                                                                       CachePersistHandler::Sleeper sleeper) {
  if (auto dir = EnsureAndVerifyDir(persist_dir); !dir.ok()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidConfig, dir.error(), "fail to init cachePersistHandler"));
  }
  return std::make_unique<CachePersistHandler>(std::move(persist_dir), max_write_retry, max_read_retry, retry_interval,
                                               std::move(sleeper));
}

}  // namespace corvane::configuration
