/*
 * Reads and writes cache files with a bounded number of attempts. A save writes through
 * WriteFileAtomically and logs the outcome; SaveCacheFile repeats it, asking the caller's pause
 * between failures. Both loads share one LoadState and one attempt step: LoadCacheFile loops on
 * the calling thread, while LoadCacheFileThen chains attempts through the caller's pause-then
 * callback, keeping its state alive in a shared AsyncLoad.
 */
#include "sdk/model/cache_file_io.h"

#include <algorithm>
#include <filesystem>

#include "common/file_io.h"
#include "corvane/log.h"
#include "sdk/model/atomic_file.h"

namespace corvane {

std::string CachePath(const std::string& dir, const std::string& name) {
  // lexically_normal only rewrites the text without touching the disk: CachePath("a//b",
  // "./c.json") gives "a/b/c.json".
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
  // A failure on attempt 0 is not logged here; only retries log, with their index.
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
    // The pause also runs after the last failed attempt, with last = true; the loop ends whatever
    // it answers.
    if (!pause(attempt + 1 == attempts)) return;
  }
}

namespace {

// Where a load stands between its attempts.
struct LoadState {
  std::string path;
  int attempts = 1;
  int attempt = 0;
  // Counts only attempts whose file was read, so a read failure on the first attempt reports
  // "retry 0 times".
  int decodes = 0;
  std::string last_error{};
};

enum class LoadStep { kDecoded, kGiveUp, kPause };

LoadStep LoadAttempt(LoadState& state, const CacheDecoder& decode) {
  auto text = ReadWholeFile(state.path);
  if (!text.ok()) {
    // Waiting will not make the file readable.
    state.last_error = NewSDKError(ErrCodeDiskError, text.error(), "fail to read file cache")->Error();
    return LoadStep::kGiveUp;
  }
  ++state.decodes;
  auto problem = decode(*text);
  // An empty optional from the decoder means the whole text decoded.
  if (!problem) return LoadStep::kDecoded;
  state.last_error = std::move(*problem);
  return LoadStep::kPause;
}

SDKStatus LoadFailure(const LoadState& state) {
  // The inner failure's text is carried as it is in the detail rather than as a cause.
  return Fail(NewSDKError(ErrCodeDiskError, nullptr, "load message from {} failed after retry {} times {}", state.path,
                          state.decodes, state.last_error));
}

struct AsyncLoad {
  LoadState state;
  CacheDecoder decode;
  CacheRetryPauseThen pause;
  std::function<void(SDKStatus)> done;
};

void NextLoadAttempt(const std::shared_ptr<AsyncLoad>& load) {
  LoadState& state = load->state;
  switch (LoadAttempt(state, load->decode)) {
    case LoadStep::kDecoded:
      load->done({});
      return;
    case LoadStep::kGiveUp:
      load->done(LoadFailure(state));
      return;
    case LoadStep::kPause:
      break;
  }
  // The counter grows before the pause: with attempts = 2, the first failure makes it 1 (not last)
  // and the second makes it 2 (last).
  const bool last = ++state.attempt == state.attempts;
  // The callback captures the shared_ptr, so the load lives as long as the pause keeps `resume`;
  // dropping it frees the load without calling `done`.
  load->pause(last, [load, last] {
    if (last) {
      load->done(LoadFailure(load->state));
    } else {
      NextLoadAttempt(load);
    }
  });
}

}  // namespace

SDKStatus LoadCacheFile(const std::string& path, int attempts, const CacheDecoder& decode,
                        const CacheRetryPause& pause) {
  log::Base()->Infof("Start to load cache from {}", path);
  LoadState state{.path = path, .attempts = std::max(attempts, 1)};
  for (; state.attempt < state.attempts; ++state.attempt) {
    const LoadStep step = LoadAttempt(state, decode);
    if (step == LoadStep::kDecoded) return {};
    // A pause answering false gives up the remaining attempts; the failure still reports the
    // decodes made so far.
    if (step == LoadStep::kGiveUp || !pause(state.attempt + 1 == state.attempts)) break;
  }
  return LoadFailure(state);
}

void LoadCacheFileThen(const std::string& path, int attempts, CacheDecoder decode, CacheRetryPauseThen pause,
                       std::function<void(SDKStatus)> done) {
  log::Base()->Infof("Start to load cache from {}", path);
  auto load = std::make_shared<AsyncLoad>();
  load->state = LoadState{.path = path, .attempts = std::max(attempts, 1)};
  load->decode = std::move(decode);
  load->pause = std::move(pause);
  load->done = std::move(done);
  NextLoadAttempt(load);
}

}  // namespace corvane
