// CachePersistHandler: the registry's backup files. Writes go through the one
// atomic writer of the library (temporary file, flush, rename; 0600), with
// retries; reads take the first JSON value of a file and retry decoding.
//
//   CachePersistHandler persist(dir, /*max_write_retry=*/5, /*max_read_retry=*/1, 1s, run);
//   persist.SaveMessageToFile("svc#default#orders#instance.json", response);
//   auto st = persist.LoadMessageFromAbsoluteFile(dir + "/client_info.json", message, 1);
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <string>

#include "common/run_context.h"
#include "corvane/sdk_error.h"

namespace corvane::localregistry {

class CachePersistHandler {
 public:
  CachePersistHandler(std::string persist_dir, int max_write_retry, int max_read_retry,
                      std::chrono::nanoseconds retry_interval, const RunContext& run);

  const std::string& PersistDir() const { return persist_dir_; }
  int MaxReadRetry() const { return max_read_retry_; }
  // persistDir/file, normalised.
  std::string PathOf(const std::string& file) const;

  void SaveMessageToFile(const std::string& file, const google::protobuf::Message& message) const;
  void DeleteCacheFromFile(const std::string& file) const;
  // Decodes `path` into `message` (left as it was on failure), with `retries` more decode attempts.
  SDKStatus LoadMessageFromAbsoluteFile(const std::string& path, google::protobuf::Message& message, int retries) const;

 private:
  // Waits the retry interval unless `last`; false once the owner is closing.
  bool PauseBeforeRetry(bool last) const;

  const std::string persist_dir_;
  const int max_write_retry_;
  const int max_read_retry_;
  const std::chrono::nanoseconds retry_interval_;
  const RunContext& run_;
};

}  // namespace corvane::localregistry
