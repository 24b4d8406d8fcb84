// Reading and writing the library's cache files (the configuration cache and
// the registry's backups) with a bounded number of attempts. The callers keep
// their own formats and their own pause rules; the attempts, their log lines
// and the failure text are the same for both.
//
//   const std::string path = CachePath(dir, name);
//   SaveCacheFile(path, json, 0600, /*attempts=*/3, [&](bool last) { return last || run.WaitFor(1s); });
//   auto st = LoadCacheFile(path, 2, [&](const std::string& text) { return Decode(text, record); }, pause);
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "corvane/sdk_error.h"

namespace corvane {

// `dir` + "/" + `name`, cleaned (no repeated separators, no "." parts); `name`
// alone when `dir` is empty.
std::string CachePath(const std::string& dir, const std::string& name);

// Runs after an attempt that failed; `last` says whether it was the last one.
// Answers false to give up the remaining attempts (e.g. the owner is closing).
using CacheRetryPause = std::function<bool(bool last)>;

// Writes `text` through the atomic writer, up to `attempts` times (at least
// once). Logs "Start to save cache to file", the success, and every failed
// retry; failures are only logged, the previous file stays as it was.
void SaveCacheFile(const std::string& path, const std::string& text, mode_t mode, int attempts,
                   const CacheRetryPause& pause);

// One attempt of the same save, for callers that pause between attempts on a
// timer: attempt 0 logs the start; later failures log their retry. True when
// the file was written.
bool SaveCacheFileAttempt(const std::string& path, const std::string& text, mode_t mode, int attempt);

// Decodes the text into the caller's value and answers what went wrong, or
// nothing when the whole text decoded.
using CacheDecoder = std::function<std::optional<std::string>(const std::string& text)>;

// Reads `path` and decodes it, up to `attempts` times (at least once) while the
// decoding fails. A file that cannot be read fails at once: waiting will not
// make it readable. The failure is ErrCodeDiskError "load message from <path>
// failed after retry <decodes> times <last problem>".
SDKStatus LoadCacheFile(const std::string& path, int attempts, const CacheDecoder& decode,
                        const CacheRetryPause& pause);

// Arranges for `resume` to run once the pause after a failed attempt is over
// (`last`: it was the last attempt), typically on a timer; dropping `resume`
// gives up the load, and its `done` then never runs.
using CacheRetryPauseThen = std::function<void(bool last, std::function<void()> resume)>;

// The same load without a thread waiting in the pauses: every attempt runs on
// the thread that calls or resumes it, and `done` gets what LoadCacheFile
// would have returned.
void LoadCacheFileThen(const std::string& path, int attempts, CacheDecoder decode, CacheRetryPauseThen pause,
                       std::function<void(SDKStatus)> done);

}  // namespace corvane
