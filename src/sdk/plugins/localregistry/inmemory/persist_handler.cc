/*
 * Backs the registry's backup files. Each save or delete is one attempt that reports whether
 * another attempt is worth making, so the caller paces its own retries. Saves encode the message
 * as JSON and pass it to the shared cache-file writer with owner-only permissions. Reads drop
 * anything after the first top-level JSON value, decode with their own retry loop and pauses, and
 * replace the caller's message only when decoding succeeds.
 */
#include "sdk/plugins/localregistry/inmemory/persist_handler.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "corvane/log.h"
#include "sdk/model/cache_file_io.h"

namespace corvane::localregistry {
namespace {

// Owner read and write only.
constexpr mode_t kBackupFileMode = 0600;

// Backup files hold one JSON value; whatever follows it (a second value left
// by an interrupted tool, trailing garbage) is not part of the message.
std::string_view FirstJsonValue(std::string_view text) {
  // Text that is blank, or that does not open with an object or an array, is returned whole so the
  // decoder reports it.
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return text;
  const char open = text[begin];
  if (open != '{' && open != '[') return text;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    // Brackets inside strings are not counted, and a backslash skips the next character so an
    // escaped quote does not end the string. Example: for {"a":"}"} junk the brace inside the
    // string is ignored, depth returns to zero at the last brace, and {"a":"}"} is returned.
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
  // The brackets never balanced, so the whole text goes to the decoder.
  return text;
}

}  // namespace

// Negative retry counts are clamped to zero, so WriteAttempts() is at least 1.
CachePersistHandler::CachePersistHandler(std::string persist_dir, int max_write_retry, int max_read_retry,
                                         std::chrono::nanoseconds retry_interval, const RunContext& run)
    : persist_dir_(std::move(persist_dir)),
      max_write_retry_(std::max(max_write_retry, 0)),
      max_read_retry_(std::max(max_read_retry, 0)),
      retry_interval_(retry_interval),
      run_(run) {}

std::string CachePersistHandler::PathOf(const std::string& file) const { return CachePath(persist_dir_, file); }

bool CachePersistHandler::PauseBeforeRetry(bool last) const { return last || run_.WaitFor(retry_interval_); }

bool CachePersistHandler::TrySave(const std::string& file, const google::protobuf::Message& message,
                                  int attempt) const {
  const std::string path = PathOf(file);
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(message, &json).ok()) {
    log::Base()->Infof("Start to save cache to file {}", path);
    log::Base()->Errorf("Fail to marshal the service response for {}", path);
    return true;  // the next attempt would fail the same way
  }
  return SaveCacheFileAttempt(path, json, kBackupFileMode, attempt);
}

bool CachePersistHandler::TryDelete(const std::string& file, int attempt) const {
  const std::string path = PathOf(file);
  if (attempt == 0) log::Base()->Infof("Start to delete cache for {}", path);
  if (::unlink(path.c_str()) == 0) {
    log::Base()->Infof("Success to delete cache file {}", path);
    return true;
  }
  const int err = errno;
  // A missing file counts as done, because the delete's goal already holds. Any other errno
  // returns false so the caller may try again.
  if (err == ENOENT) {
    log::Base()->Warnf("Fail to delete cache file {}, error {} is not retryable, stop retrying", path,
                       std::strerror(err));
    return true;
  }
  log::Base()->Warnf("Fail to delete cache file {}, because {}, next retrytimes {}", path, std::strerror(err),
                     attempt + 1);
  return false;
}

SDKStatus CachePersistHandler::LoadMessageFromAbsoluteFile(const std::string& path, google::protobuf::Message& message,
                                                           int retries) const {
  const auto decode = [&message](const std::string& text) -> std::optional<std::string> {
    // Decoded apart, so that `message` stays as it was unless the whole file decodes.
    std::unique_ptr<google::protobuf::Message> decoded(message.New());
    const auto status = google::protobuf::util::JsonStringToMessage(std::string(FirstJsonValue(text)), decoded.get());
    if (!status.ok()) return "Fail to unmarshal file cache: " + std::string(status.message());
    message.CopyFrom(*decoded);
    return std::nullopt;
  };
  // Attempts are the retries plus one: retries 1 gives two decode attempts. The decoder returns no
  // text on success and an error message otherwise.
  return LoadCacheFile(path, std::max(retries, 0) + 1, decode, [this](bool last) { return PauseBeforeRetry(last); });
}

}  // namespace corvane::localregistry
