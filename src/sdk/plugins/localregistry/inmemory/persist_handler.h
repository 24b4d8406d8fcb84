// CachePersistHandler: the registry's backup files. Writes go through the one
// atomic writer of the library (temporary file, flush, rename; 0600), with
// retries; reads take the first JSON value of a file and retry decoding.
//
// Saves and deletes are offered one attempt at a time: the registry runs them
// on the shared executor and waits out the pause between two attempts on a
// timer, so a failing disk holds no worker.
//
//   CachePersistHandler persist(dir, /*max_write_retry=*/5, /*max_read_retry=*/1, 1s, run);
//   for (int attempt = 0; !persist.TrySave(file, response, attempt) && attempt + 1 < persist.WriteAttempts();
//   ++attempt)
//     WaitOnATimer(persist.RetryInterval());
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

  // Attempts of a save or a delete, the first included, and the pause between two of them.
  int WriteAttempts() const { return max_write_retry_ + 1; }
  std::chrono::nanoseconds RetryInterval() const { return retry_interval_; }
  // Attempt `attempt` (from 0) of saving `message` to `file`; true when nothing
  // is left to try: written, or the message cannot be encoded.
  bool TrySave(const std::string& file, const google::protobuf::Message& message, int attempt) const;
  // Attempt `attempt` (from 0) of removing `file`; true when nothing is left
  // to try: removed, or already gone.
  bool TryDelete(const std::string& file, int attempt) const;
  // Decodes `path` into `message` (left as it was on failure), with `retries`
  // more decode attempts. The caller's own thread waits between them: loads
  // run where a context starts, never on a worker.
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
