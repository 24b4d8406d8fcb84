/*
 * Keeps one configuration file's latest release and pulls it from the centre through the filter
 * chain and the connector. Pull retries on the caller's thread with backoff pauses. PullAsync
 * carries an AsyncPull through NextAttempt, AttemptThen, AfterAttempt and SettleAsync, with each
 * pause a timer that posts to a TaskGroup. Classify turns every answer into pulled, not found,
 * retry or give up, and records the last failure. Settle and FireChange swap current_ under mu_,
 * call the listeners on a copy of their list and report an event, while the local cache is
 * written, deleted or read back as a fall-back.
 */
#include "sdk/flow/configuration/config_file_repo.h"

#include <time.h>

#include <algorithm>
#include <utility>

#include "common/change_probe.h"
#include "common/json_text.h"
#include "corvane/base/mutex.h"
#include "corvane/log.h"
#include "sdk/model/clock.h"
#include "sdk/model/health_board.h"

namespace corvane::configuration {
namespace {

using configconnector::ConfigFileRecord;
using configconnector::ConfigFileResponse;
using configconnector::ConfigFileTag;

// Local wall-clock text such as 2024-01-02 03:04:05, which takes 19 characters of the 32-byte
// buffer; strftime returns 0 when the text does not fit, which gives an empty string.
std::string LocalTimeText(clock::TimePoint when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  const std::size_t size = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, size);
}

// Used only to log a reporter's failure; doubled braces are literal braces in fmt, so the event
// prints as nested {Key:value} groups.
std::string FormatEvent(const events::BaseEvent& event) {
  const events::ConfigEvent& e = event.Event;
  return fmt::format(
      "{{BaseType:{} ConfigEvent:{{EventName:{} EventTime:{} ClientId:{} ClientIp:{} ClientType:{} Namespace:{} "
      "ConfigGroup:{} ConfigFileName:{} ConfigFileVersion:{}}}}}",
      static_cast<int>(event.BaseType), e.EventName, e.EventTime, e.ClientId, e.ClientIp, e.ClientType, e.Namespace,
      e.ConfigGroup, e.ConfigFileName, e.ConfigFileVersion);
}

// One attempt through the chain and the connector without a thread waiting
// for the centre; a filter or connector that can only block runs on the
// call pool instead.
void SendAttempt(const std::shared_ptr<const ConfigFileRepoContext>& context,
                 const std::shared_ptr<ConfigFileRecord>& request, PullCalls::Done answered) {
  // The innermost step of the asynchronous chain. The connector's own asynchronous call is tried
  // first; when it declines (returns false), the blocking call runs through PullCalls::Block. When
  // Block refuses as well, the chain is answered with the destroyed error, so `done` still hears
  // once.
  configfilter::AsyncConfigFileHandleFunc fetch = [context](const std::shared_ptr<ConfigFileRecord>& req,
                                                            configfilter::ConfigFileDone done) {
    if (context->connector->GetConfigFileAsync(*req, done)) return;
    auto blocking = [context, req, done] { done(context->connector->GetConfigFile(*req)); };
    if (!context->pull_calls->Block(blocking)) {
      done(Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "SDK context has destroyed")));
    }
  };
  // A chain that cannot run asynchronously runs whole, filters and connector together, as one
  // blocking call on PullCalls; the same refusal answer applies.
  if (context->chain.ExecuteAsync(request, std::move(fetch), answered)) return;
  auto blocking = [context, request, answered] {
    answered(context->chain.Execute(
        *request, [&context](ConfigFileRecord& req) { return context->connector->GetConfigFile(req); }));
  };
  if (!context->pull_calls->Block(blocking)) {
    answered(Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "SDK context has destroyed")));
  }
}

}  // namespace

// One record shared by every repository to stand for a deleted file; FireChange sees NotExist and
// clears current_ instead of storing it, so its SourceContent never reaches a listener as content.
const std::shared_ptr<const ConfigFileRecord>& NotExistedFile() {
  static const std::shared_ptr<const ConfigFileRecord> record = [] {
    auto file = std::make_shared<ConfigFileRecord>();
    file->NotExist = true;
    file->SourceContent = kNotExistedFileContent;
    return std::shared_ptr<const ConfigFileRecord>(std::move(file));
  }();
  return record;
}

std::string FormatMetadata(const ConfigFileMetadata& metadata) {
  return fmt::format("{{Namespace:{} FileGroup:{} FileName:{} Mode:{}}}", metadata.GetNamespace(),
                     metadata.GetFileGroup(), metadata.GetFileName(), static_cast<int>(metadata.GetFileMode()));
}

// Each name goes through the JSON string escaping of structured logs, so quotes or control
// characters in a name cannot break the logged line; Mode stays a plain number.
std::string FormatMetadataSource(const ConfigFileMetadata& metadata) {
  std::string text = "corvane::DefaultConfigFileMetadata{Namespace:";
  AppendJsonString(text, metadata.GetNamespace(), JsonStringStyle::kStructuredLog);
  text += ", FileGroup:";
  AppendJsonString(text, metadata.GetFileGroup(), JsonStringStyle::kStructuredLog);
  text += ", FileName:";
  AppendJsonString(text, metadata.GetFileName(), JsonStringStyle::kStructuredLog);
  text += fmt::format(", Mode:{}}}", static_cast<int>(metadata.GetFileMode()));
  return text;
}

// The content the record carries, or its SourceContent when that is empty; for example a record
// whose content is empty but whose SourceContent is "a: 1" yields "a: 1".
const std::string& ReleasedContent(const ConfigFileRecord& release) {
  return release.GetContent().empty() ? release.SourceContent : release.GetContent();
}

// Namespace, group and name joined by "+", e.g. "ns+app+a.yaml"; the mode is not part of it, so
// requests that differ only in mode share one key.
std::string ConfigFileCacheKey(const ConfigFileMetadata& metadata) {
  return metadata.GetNamespace() + "+" + metadata.GetFileGroup() + "+" + metadata.GetFileName();
}

// Pauses start at retry_delay_unit times kDelayMinTime, double after each use up to
// retry_delay_unit times kDelayMaxTime, and are varied by retry_random.
ConfigFileRepo::ConfigFileRepo(std::shared_ptr<const DefaultConfigFileMetadata> metadata,
                               std::shared_ptr<const ConfigFileRepoContext> context)
    : metadata_(std::move(metadata)),
      context_(std::move(context)),
      retry_backoff_({.initial = context_->retry_delay_unit * kDelayMinTime,
                      .multiplier = 2.0,
                      .max = context_->retry_delay_unit * kDelayMaxTime},
                     context_->retry_random) {}

// Pulls at once on the calling thread. The outcome is not checked here, so a repository is
// returned even when the centre failed; callers read LastFetchFailure and the content to see how
// it went.
SDKResult<std::shared_ptr<ConfigFileRepo>> ConfigFileRepo::New(
    std::shared_ptr<const DefaultConfigFileMetadata> metadata, std::shared_ptr<const ConfigFileRepoContext> context) {
  auto repo = NewUnpulled(std::move(metadata), std::move(context));
  (void)repo->Pull();
  return repo;
}

std::shared_ptr<ConfigFileRepo> ConfigFileRepo::NewUnpulled(std::shared_ptr<const DefaultConfigFileMetadata> metadata,
                                                            std::shared_ptr<const ConfigFileRepoContext> context) {
  // The constructor is private, hence new rather than make_shared. The placeholder at kInitVersion
  // makes Current() non-null before any answer, which lets a later not-found fire the deletion and
  // gives Settle a version to compare with.
  std::shared_ptr<ConfigFileRepo> repo(new ConfigFileRepo(std::move(metadata), std::move(context)));
  auto placeholder = std::make_shared<ConfigFileRecord>();
  placeholder->Namespace = repo->metadata_->Namespace;
  placeholder->FileGroup = repo->metadata_->FileGroup;
  placeholder->FileName = repo->metadata_->FileName;
  placeholder->Version = kInitVersion;
  placeholder->Mode = repo->metadata_->Mode;
  {
    MutexLock lock(repo->mu_);
    repo->current_ = std::move(placeholder);
  }
  return repo;
}

// A snapshot taken under mu_; records are const, so callers read the returned pointer without the
// lock. Null means the file is known to be deleted.
std::shared_ptr<const ConfigFileRecord> ConfigFileRepo::Current() const {
  MutexLock lock(mu_);
  return current_;
}

FileContent ConfigFileRepo::GetContent() const {
  auto current = Current();
  if (!current) return std::nullopt;
  return ReleasedContent(*current);
}

Persistent ConfigFileRepo::GetPersistent() const {
  auto current = Current();
  return current ? current->Persistent : Persistent{};
}

// The aliasing constructor shares ownership of the whole record while pointing at its Persistent
// field; `none` is allocated once and never destroyed, for deleted files.
std::shared_ptr<const Persistent> ConfigFileRepo::GetPersistentShared() const {
  static const auto* const none = new std::shared_ptr<const Persistent>(std::make_shared<const Persistent>());
  auto current = Current();
  if (!current) return *none;
  return std::shared_ptr<const Persistent>(current, &current->Persistent);
}

std::uint64_t ConfigFileRepo::GetVersion() const {
  auto current = Current();
  return current ? current->Version : kInitVersion;
}

std::map<std::string, std::string> ConfigFileRepo::GetLabels() const {
  auto current = Current();
  return current ? current->GetLabels() : std::map<std::string, std::string>{};
}

// A listener added while FireChange runs is not called in that round, since FireChange works on a
// copy of the list.
void ConfigFileRepo::AddChangeListener(ConfigFileRepoChangeListener listener) {
  MutexLock lock(mu_);
  listeners_.push_back(std::move(listener));
}

std::string ConfigFileRepo::CacheFile() const {
  return CacheFileName(metadata_->Namespace, metadata_->FileGroup, metadata_->FileName);
}

// Only namespace, group and name are compared; version and mode may differ.
bool ConfigFileRepo::IsRequestedFile(const ConfigFileRecord& file) const {
  return file.Namespace == metadata_->Namespace && file.FileGroup == metadata_->FileGroup &&
         file.FileName == metadata_->FileName;
}

std::string ConfigFileRepo::LastFailure() const {
  MutexLock lock(mu_);
  return last_failure_.Text;
}

// Text is empty after a successful pull or a not-found answer (both set an empty failure);
// NextAttempt relies on that emptiness to see that some pull got an answer.
FetchFailure ConfigFileRepo::LastFetchFailure() const {
  MutexLock lock(mu_);
  return last_failure_;
}

void ConfigFileRepo::SetLastFailure(FetchFailure failure) {
  MutexLock lock(mu_);
  last_failure_ = std::move(failure);
}

// The version sent is the last one long polling announced (notified_version_), not the version of
// the release held; client labels go along as tags.
ConfigFileRecord ConfigFileRepo::StartPull() const {
  ConfigFileRecord request;
  request.Namespace = metadata_->Namespace;
  request.FileGroup = metadata_->FileGroup;
  request.FileName = metadata_->FileName;
  request.Version = notified_version_.load();
  request.Mode = metadata_->Mode;
  for (const auto& [key, value] : context_->client_labels) request.Tags.push_back(ConfigFileTag{key, value});
  log::Base()->Infof("[Config] start pull config file. config file = {}, version = {}", FormatMetadata(*metadata_),
                     request.Version);
  return request;
}

// One blocking attempt; the start time is taken before the chain runs, so the logged duration
// covers the filters as well as the call.
ConfigFileRepo::AttemptResult ConfigFileRepo::Attempt(ConfigFileRecord& request, int attempt,
                                                      std::shared_ptr<ConfigFileRecord>& pulled) {
  auto logger = log::Base();
  const auto& connector = context_->connector;
  const configfilter::ConfigFileHandleFunc fetch = [&connector](ConfigFileRecord& req) {
    return connector->GetConfigFile(req);
  };

  const auto start = std::chrono::steady_clock::now();
  return Classify(attempt, start, context_->chain.Execute(request, fetch), pulled);
}

ConfigFileRepo::AttemptResult ConfigFileRepo::Classify(int attempt, std::chrono::steady_clock::time_point start,
                                                       const SDKResult<ConfigFileResponse>& answer,
                                                       std::shared_ptr<ConfigFileRecord>& pulled) {
  auto logger = log::Base();
  // A transport or chain error. Only an unauthorized server code class ends the pull early; any
  // other error is worth another attempt.
  if (!answer.ok()) {
    logger->Errorf("[Config] failed to pull config file. retry times = {}, err = {}", attempt, answer.error()->Error());
    SetLastFailure(FetchFailureOf(answer.error()));
    // A refused token stays refused: asking again only delays the verdict.
    if (answer.error()->ServerCode() / RetCodeDivFactor == configconnector::kUnauthorizedClass) {
      return AttemptResult::kGiveUp;
    }
    return AttemptResult::kRetry;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const ConfigFileResponse& response = *answer;
  ChangeProbe::Mark("pull_answered", response.File->FileName, response.File->Version);
  logger->Infof("[Config] pull config file finished. config file = {}, code = {}, version = {}, duration = {} ms",
                response.File->String(), response.Code, response.File->Version, elapsed);

  // The only success path: the centre answered with success and named this very file.
  if (response.Code == configconnector::kExecuteSuccess && IsRequestedFile(*response.File)) {
    SetLastFailure({});
    pulled = response.File;
    return AttemptResult::kPulled;
  }
  if (response.Code == configconnector::kExecuteSuccess) {
    // Taken as the release it would stand for a file the centre never named.
    logger->Errorf("[Config] pull response without the requested file. retry-times={} file={}", attempt,
                   response.File->String());
    SetLastFailure({.Code = ErrCodeInvalidResponse,
                    .Cause = "the centre answered without the requested file",
                    .Text = "the centre answered without the requested file"});
    return AttemptResult::kRetry;
  }
  // The cache file is deleted in the background, and the deletion fires only while a record is
  // held, so repeated not-found answers notify listeners once.
  if (response.Code == configconnector::kNotFoundResource) {
    logger->Warnf("[Config] config file not found, please check whether config file released. {}",
                  FormatMetadata(*metadata_));
    SetLastFailure({});
    context_->persist_handler->DeleteInBackground(CacheFile());
    if (Current()) FireChange(NotExistedFile());
    return AttemptResult::kNotFound;
  }
  // Any other code is retried, and its text, with the centre's message when there is one, becomes
  // the failure reported to callers.
  logger->Errorf("[Config] pull response with unexpected code. retry-times={} code={}", attempt, response.Code);
  const std::string answered = fmt::format("the centre answered with code {}{}{}", response.Code,
                                           response.Message.empty() ? "" : ": ", response.Message);
  SetLastFailure(
      {.Code = ServerCodeToErrCode(response.Code), .ServerCode = response.Code, .Cause = answered, .Text = answered});
  return AttemptResult::kRetry;
}

// A failure (retry or give-up) may fall back to the cache; a not-found answer never does. A pulled
// release is applied unless it is older: held 5 with pulled 4 fires nothing but still counts as
// applied, while pulled 5 fires again.
ConfigFileRepo::PullOutcome ConfigFileRepo::Settle(ConfigFileRecord& request, AttemptResult result,
                                                   std::shared_ptr<ConfigFileRecord> pulled, bool fallback) {
  if (result == AttemptResult::kNotFound) return PullOutcome::kNotFound;
  if (result != AttemptResult::kPulled) {
    if (fallback) FallbackToLocalCache(request);
    return PullOutcome::kFailed;
  }
  // An older release than the one held is a stale answer (another server of the
  // cluster lagging behind); an equal one is fired again so listeners see NotChanged.
  auto current = Current();
  if (!current || pulled->Version >= current->Version) {
    // The release goes to its listeners first; the cache follows in the
    // background, so a slow or full cache disk never delays it.
    auto cached = pulled;
    FireChange(std::move(pulled));
    context_->persist_handler->SaveInBackground(CacheFile(), *cached);
  }
  return PullOutcome::kApplied;
}

// Under mu_ because synchronous and asynchronous pulls of the same repository share one backoff
// sequence.
std::chrono::milliseconds ConfigFileRepo::NextPause() {
  MutexLock lock(mu_);
  return retry_backoff_.Next();
}

// At most kPullConfigMaxRetryTimes attempts. A pause cut short by the connector returns kFailed at
// once, with no fall-back to the cache.
ConfigFileRepo::PullOutcome ConfigFileRepo::Pull() {
  ConfigFileRecord request = StartPull();
  std::shared_ptr<ConfigFileRecord> pulled;
  AttemptResult result = AttemptResult::kRetry;
  for (int attempt = 0; attempt < kPullConfigMaxRetryTimes; ++attempt) {
    result = Attempt(request, attempt, pulled);
    if (result != AttemptResult::kRetry) break;
    // The caller's own thread waits here (a first request is synchronous).
    if (!context_->connector->RetryPause(*context_->run, NextPause())) return PullOutcome::kFailed;
  }
  return Settle(request, result, std::move(pulled), true);
}

// One pull that holds no thread in its pauses: each attempt runs on `calls`,
// and each pause is a timer that posts the next attempt there.
struct ConfigFileRepo::AsyncPull {
  ConfigFileRecord request;
  // Attempts made so far; it numbers the log lines and is checked against max_attempts.
  int attempt = 0;
  int max_attempts = kPullConfigMaxRetryTimes;  // 0: until the centre answers
  bool fallback = true;
  // The group where answers are handled and where the pause timers post the next attempt.
  std::shared_ptr<TaskGroup> calls;
  std::function<void(PullOutcome)> done;
};

// kUntilAnswered sets no attempt limit and turns off the cache fall-back; kOnce keeps the same
// limit and fall-back as Pull.
void ConfigFileRepo::PullAsync(const std::shared_ptr<TaskGroup>& calls, PullMode mode,
                               std::function<void(PullOutcome)> done) {
  auto pull = std::make_shared<AsyncPull>();
  pull->max_attempts = mode == PullMode::kUntilAnswered ? 0 : kPullConfigMaxRetryTimes;
  pull->fallback = mode != PullMode::kUntilAnswered;
  pull->calls = calls;
  pull->done = std::move(done);
  // Inside the group's worker the pull starts inline, so the request and its first attempt are not
  // queued behind other work.
  if (calls->InCallback()) {
    // Already on the group's worker (a long-polling answer): no hop through the queue.
    pull->request = StartPull();
    NextAttempt(pull);
    return;
  }
  // Weak: a callback the executor has not yet let go of must not be what
  // keeps a repository (and its cache writer) past the end of its flow.
  (void)calls->Post([weak = weak_from_this(), pull] {
    if (auto self = weak.lock()) {
      pull->request = self->StartPull();
      self->NextAttempt(pull);
    }
  });
}

// A destroyed run ends the pull silently, and `done` is not called. A pull without limit stops
// once some other pull has cleared the last failure, which is reported as applied.
void ConfigFileRepo::NextAttempt(const std::shared_ptr<AsyncPull>& pull) {
  if (context_->run->IsDestroyed()) return;
  const bool until_answered = pull->max_attempts == 0;
  if (until_answered && pull->attempt > 0 && LastFailure().empty()) {
    // Another pull (a long-polling notification) got the answer meanwhile.
    if (pull->done) pull->done(PullOutcome::kApplied);
    return;
  }
  AttemptThen(pull, [weak = weak_from_this(), pull](AttemptResult result, std::shared_ptr<ConfigFileRecord> pulled) {
    auto self = weak.lock();
    if (!self || self->context_->run->IsDestroyed()) return;
    self->AfterAttempt(pull, result, std::move(pulled));
  });
}

// Without PullCalls the attempt is blocking and runs right here on the current thread.
void ConfigFileRepo::AttemptThen(const std::shared_ptr<AsyncPull>& pull, AttemptDone then) {
  const std::shared_ptr<PullCalls>& calls = context_->pull_calls;
  if (!calls) {
    std::shared_ptr<ConfigFileRecord> pulled;
    const AttemptResult result = Attempt(pull->request, pull->attempt, pulled);
    then(result, std::move(pulled));
    return;
  }
  // The request lives in the pull; the chain's filters may change it on the way out.
  std::shared_ptr<ConfigFileRecord> request(pull, &pull->request);
  const auto start = std::chrono::steady_clock::now();
  PullCalls::Call call = [context = context_, request](PullCalls::Done answered) {
    SendAttempt(context, request, std::move(answered));
  };
  // The start is taken before Send, so the logged duration also covers waiting for a free call
  // slot; a repository already gone drops the answer.
  calls->Send(std::move(call), pull->calls,
              [weak = weak_from_this(), pull, start, then = std::move(then)](PullCalls::Answer answer) {
                auto self = weak.lock();
                if (!self) return;
                std::shared_ptr<ConfigFileRecord> pulled;
                const AttemptResult result = self->Classify(pull->attempt, start, answer, pulled);
                then(result, std::move(pulled));
              });
}

// Retries pause first. With max_attempts 3, the third failure makes attempt 3, so `last` is true,
// and after that pause the pull settles as failed instead of trying again.
void ConfigFileRepo::AfterAttempt(const std::shared_ptr<AsyncPull>& pull, AttemptResult result,
                                  std::shared_ptr<ConfigFileRecord> pulled) {
  const bool until_answered = pull->max_attempts == 0;
  // A refused token ends a single pull; one that waits for an answer asks again, as the token may be accepted later.
  if (result == AttemptResult::kRetry || (result == AttemptResult::kGiveUp && until_answered)) {
    ++pull->attempt;
    const bool last = pull->max_attempts > 0 && pull->attempt >= pull->max_attempts;
    context_->connector->RetryPauseThen(NextPause(), pull->calls, [weak = weak_from_this(), pull, last] {
      auto self = weak.lock();
      if (!self || self->context_->run->IsDestroyed()) return;
      if (last) {
        self->SettleAsync(pull, AttemptResult::kRetry, nullptr);
        return;
      }
      self->NextAttempt(pull);
    });
    return;
  }
  SettleAsync(pull, result, std::move(pulled));
}

// A cache fall-back is needed only on failure, for a pull that allows it and a flow that enables
// it; every other case settles synchronously.
void ConfigFileRepo::SettleAsync(const std::shared_ptr<AsyncPull>& pull, AttemptResult result,
                                 std::shared_ptr<ConfigFileRecord> pulled) {
  const bool falls_back = result != AttemptResult::kPulled && result != AttemptResult::kNotFound && pull->fallback &&
                          context_->fallback_to_local_cache;
  if (!falls_back) {
    const PullOutcome outcome = Settle(pull->request, result, std::move(pulled), pull->fallback);
    if (pull->done) pull->done(outcome);
    return;
  }
  // A damaged cache file is read again after a pause: a timer on the pull's pool, not a wait on its worker.
  context_->persist_handler->LoadMessageFromFileThen(
      CacheFile(), {}, pull->calls, [weak = weak_from_this(), pull](SDKStatus loaded, ConfigFileRecord cached) {
        auto self = weak.lock();
        if (!self || self->context_->run->IsDestroyed()) return;
        if (loaded.ok()) self->ApplyCachedRelease(pull->request, cached);
        if (pull->done) pull->done(PullOutcome::kFailed);
      });
}

// The blocking counterpart used by Pull; a cache file that is missing or unreadable leaves the
// held release as it is.
void ConfigFileRepo::FallbackToLocalCache(ConfigFileRecord& request) {
  if (!context_->fallback_to_local_cache) return;
  ConfigFileRecord cached;
  if (auto loaded = context_->persist_handler->LoadMessageFromFile(CacheFile(), cached); !loaded.ok()) return;
  ApplyCachedRelease(request, cached);
}

void ConfigFileRepo::ApplyCachedRelease(ConfigFileRecord& request, const ConfigFileRecord& cached) {
  // A cached deletion fires only when a record is held, as the not-found answer does.
  if (cached.NotExist) {
    // A cache file that records the file as gone: the copy below would lose
    // the mark and serve the record's stored text as a release.
    log::Base()->Errorf("[Config] fallback to local cache success.");
    if (Current()) FireChange(NotExistedFile());
    return;
  }

  // Through the chain like a fresh answer, so an encrypted cache entry is decrypted the same way.
  auto answer = context_->chain.Execute(request, [&cached](ConfigFileRecord&) -> SDKResult<ConfigFileResponse> {
    ConfigFileResponse response;
    response.Code = configconnector::kExecuteSuccess;
    ConfigFileRecord& file = *response.File;
    file.Namespace = cached.Namespace;
    file.FileGroup = cached.FileGroup;
    file.FileName = cached.FileName;
    file.SourceContent = cached.SourceContent;
    file.Version = cached.Version;
    file.Md5 = cached.Md5;
    file.Encrypted = cached.Encrypted;
    file.Tags = cached.Tags;
    return response;
  });
  if (!answer.ok()) {
    log::Base()->Errorf("[Config] fallback to local cache fail. {}", answer.error()->Error());
    return;
  }
  log::Base()->Errorf("[Config] fallback to local cache success.");
  FireChange(answer->File);
}

void ConfigFileRepo::FireChange(std::shared_ptr<const ConfigFileRecord> file) {
  // The not-exist record's SourceContent is only its stored form: listeners
  // learn of a deletion by the missing content, never by that text.
  FileContent content;
  // Set before current_ changes, from the same record, so a deletion clears both.
  holds_release_.store(!file->NotExist);
  if (file->NotExist) {
    MutexLock lock(mu_);
    current_.reset();
  } else {
    // Held as it came: a copy only to fill in the content would keep the
    // record, and a plain file's content, twice for the file's whole life.
    content = ReleasedContent(*file);
    MutexLock lock(mu_);
    current_ = file;
  }

  // Listeners are called on a copy and without mu_, so one that calls back into Current or
  // AddChangeListener does not wait on the lock held here.
  std::vector<ConfigFileRepoChangeListener> listeners;
  {
    MutexLock lock(mu_);
    listeners = listeners_;
  }
  const std::shared_ptr<const ConfigFileMetadata> metadata = metadata_;
  ChangeProbe::Mark("listeners_called", metadata_->FileName, file->Version);
  // A failing listener is logged and the others still run; for a deletion each gets empty content.
  for (const auto& listener : listeners) {
    if (auto st = listener(metadata, content, file->Persistent); !st.ok()) {
      log::Base()->Errorf("[Config] invoke config file repo change listener failed. file={} error={}",
                          FormatMetadata(*metadata_), st.error()->Error());
    }
  }
  // Reported for every fired record, deletions and repeated versions included.
  ReportEvent(*file);
}

void ConfigFileRepo::ReportEvent(const ConfigFileRecord& file) const {
  // With no reporters, nothing is built, not even the time text.
  if (context_->event_reporter_chain.empty()) return;
  events::BaseEvent event;
  event.BaseType = events::ConfigBaseEvent;
  event.Event.EventName = events::kConfigUpdatedEventName;
  event.Event.EventTime = LocalTimeText(clock::Now());
  event.Event.ClientType = RequestModeText(metadata_->Mode);
  event.Event.Namespace = metadata_->Namespace;
  event.Event.ConfigGroup = metadata_->FileGroup;
  event.Event.ConfigFileName = metadata_->FileName;
  event.Event.ConfigFileVersion = file.VersionName;
  for (const auto& reporter : context_->event_reporter_chain) {
    if (auto st = reporter->ReportEvent(event); !st.ok()) {
      log::Base()->Errorf("[Config] report event({}) err: {}", FormatEvent(event), st.error()->Error());
    }
  }
}

// A held version at or past the announced one ends at once with true and no pull. A deleted file
// (null current) is always pulled.
void ConfigFileRepo::OnLongPollingNotifiedAsync(std::uint64_t version, const std::shared_ptr<TaskGroup>& calls,
                                                std::function<void(bool)> done) {
  auto current = Current();
  if (current && current->Version >= version) {
    done(true);
    return;
  }
  // Stored before the pull so that StartPull asks the centre for at least this version.
  notified_version_.store(version);
  // A not-found answer counts as handled; only a failed pull makes long polling wait for its
  // failure pause.
  PullAsync(calls, PullMode::kOnce,
            [done = std::move(done)](PullOutcome outcome) { done(outcome != PullOutcome::kFailed); });
}

}  // namespace corvane::configuration
