#include "sdk/flow/configuration/config_group_repo.h"

#include <algorithm>
#include <utility>

#include "corvane/base/mutex.h"
#include "corvane/log.h"
#include "sdk/model/health_board.h"

namespace corvane::configuration {

using configconnector::ConfigGroup;
using configconnector::ConfigGroupResponse;

SDKErrorPtr GroupFlowDestroyedError() {
  return NewSDKError(ErrCodeInvalidStateError, nullptr, "SDK context has destroyed");
}

SDKResult<std::shared_ptr<ConfigGroupRepo>> ConfigGroupRepo::New(
    std::string ns, std::string group_name, GetConfigFileRequestMode mode,
    std::shared_ptr<configconnector::ConfigConnector> connector, const RunContext& run, BackOffOptions retry_backoff,
    BackOff::UnitRandom retry_random) {
  std::shared_ptr<ConfigGroupRepo> repo(new ConfigGroupRepo(
      std::move(ns), std::move(group_name), mode, std::move(connector), retry_backoff, std::move(retry_random)));
  if (auto st = repo->Pull(run); !st.ok()) return Fail(st.error());
  return repo;
}

ConfigGroupRepo::ConfigGroupRepo(std::string ns, std::string group_name, GetConfigFileRequestMode mode,
                                 std::shared_ptr<configconnector::ConfigConnector> connector,
                                 BackOffOptions retry_backoff, BackOff::UnitRandom retry_random)
    : namespace_(std::move(ns)),
      group_name_(std::move(group_name)),
      mode_(mode),
      connector_(std::move(connector)),
      retry_backoff_(retry_backoff, std::move(retry_random)) {}

configconnector::ConfigGroup ConfigGroupRepo::StartPull() const {
  ConfigGroup request;
  request.Namespace = namespace_;
  request.Group = group_name_;
  request.Revision = notified_version_;
  request.Mode = mode_;
  log::Base()->Infof("[Config][Group] start pull. namespace={}, group={}, version={}", namespace_, group_name_,
                     notified_version_);
  return request;
}

ConfigGroupRepo::Attempted ConfigGroupRepo::Attempt(const ConfigGroup& request, int retry_times) {
  const auto start = std::chrono::steady_clock::now();
  return Judge(connector_->GetConfigGroup(request), retry_times, start);
}

bool ConfigGroupRepo::Fires(const ConfigGroupResponse& response) const {
  const auto current = GetCurrent();
  if (response.Code == configconnector::kExecuteSuccess) {
    return current == nullptr || current->Revision != response.Revision;
  }
  return response.Code == configconnector::kNotFoundResource && current != nullptr;
}

ConfigGroupRepo::Attempted ConfigGroupRepo::Judge(SDKResult<ConfigGroupResponse> result, int retry_times,
                                                  std::chrono::steady_clock::time_point start) {
  const auto logger = log::Base();
  if (!result.ok()) {
    logger->Errorf("[Config][Group] failed to pull. retry times = {}, err = {}", retry_times, result.error()->Error());
    SetLastFailure(FetchFailureOf(result.error()));
    // A refused token stays refused: asking again only delays the verdict.
    if (result.error()->ServerCode() / RetCodeDivFactor == configconnector::kUnauthorizedClass) {
      return Attempted::kDone;
    }
    return Attempted::kRetry;
  }

  auto response = std::make_shared<const ConfigGroupResponse>(std::move(result).value());
  const auto duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  logger->Infof("[Config][Group] pull finished. code={}, revision={}, duration={}ms", response->Code,
                response->Revision, duration);

  // A centre that answers again is asked at the normal pace after its next failure.
  if (response->Code == configconnector::kExecuteSuccess || response->Code == configconnector::kNotFoundResource) {
    retry_backoff_.Reset();
    SetLastFailure({});
  }
  if (response->Code == configconnector::kExecuteSuccess) {
    if (Fires(*response)) FireChange(std::move(response), true);
    return Attempted::kDone;
  }
  if (response->Code == configconnector::kNotFoundResource) {
    logger->Warnf("[Config][Group] not found, check config group exist.");
    if (Fires(*response)) {
      // Listeners must see the group as empty whatever the answer carried:
      // afterwards GetFiles() reports nothing either.
      auto gone = std::make_shared<ConfigGroupResponse>(*response);
      gone->ReleaseFiles.clear();
      FireChange(std::move(gone), false);
    }
    return Attempted::kDone;
  }
  // "No change" included: we always ask for the full list, so any answer
  // without one is a failed attempt.
  logger->Errorf("[Config][Group] pull response with unexpected code. retry-times={} code={}", retry_times,
                 response->Code);
  const std::string answered = fmt::format("the centre answered with code {}", response->Code);
  SetLastFailure(
      {.Code = ServerCodeToErrCode(response->Code), .ServerCode = response->Code, .Cause = answered, .Text = answered});
  return Attempted::kRetry;
}

SDKStatus ConfigGroupRepo::Pull(const RunContext& run) {
  const ConfigGroup request = StartPull();
  for (int retry_times = 0; retry_times < kPullMaxRetryTimes; ++retry_times) {
    if (run.IsDestroyed()) return Fail(GroupFlowDestroyedError());
    if (Attempt(request, retry_times) == Attempted::kDone) return {};
    // The requesting thread waits here: a first listing is synchronous.
    if (!connector_->RetryPause(run, retry_backoff_.Next())) return Fail(GroupFlowDestroyedError());
  }
  // Three failures keep the old answer; the next pass tries again.
  return {};
}

// One pull that holds no thread in its pauses: each attempt runs on `calls`,
// and each pause is a timer that posts the next attempt there. With a
// connector that lists asynchronously no thread waits for the answer either.
struct ConfigGroupRepo::AsyncPull {
  ConfigGroup request;
  int retry_times = 0;
  std::shared_ptr<TaskGroup> calls;
  std::shared_ptr<Strand> serial;
  std::shared_ptr<CallsInFlight> in_flight;
  const RunContext* run = nullptr;
  std::function<void(SDKStatus)> done;
};

void ConfigGroupRepo::PullAsync(const std::shared_ptr<TaskGroup>& calls, const std::shared_ptr<Strand>& serial,
                                const std::shared_ptr<CallsInFlight>& in_flight, const RunContext& run,
                                std::function<void(SDKStatus)> done) {
  auto pull = std::make_shared<AsyncPull>();
  pull->calls = calls;
  pull->serial = serial;
  pull->in_flight = in_flight;
  pull->run = &run;
  pull->done = std::move(done);
  pull->request = StartPull();
  NextAttempt(pull);
}

void ConfigGroupRepo::NextAttempt(const std::shared_ptr<AsyncPull>& pull) {
  if (pull->run->IsDestroyed()) {
    pull->done(Fail(GroupFlowDestroyedError()));
    return;
  }
  // Three failures keep the old answer; the next pass tries again.
  if (pull->retry_times >= kPullMaxRetryTimes) {
    pull->done({});
    return;
  }
  if (auto entry = pull->in_flight->Enter()) {
    const auto start = std::chrono::steady_clock::now();
    // Weak: the call may end after the group was let go; the pass then simply goes on.
    auto answered = [weak = weak_from_this(), pull, entry, start](SDKResult<ConfigGroupResponse> result) {
      auto self = weak.lock();
      if (!self) {
        pull->done({});
        return;
      }
      // A list like the one held (the idle case) is dealt with where the answer
      // arrived; whatever fires listeners or pauses goes where the group's work runs.
      if (result.ok() && !self->Fires(*result)) {
        self->Concluded(pull, self->Judge(std::move(result), pull->retry_times, start));
        return;
      }
      (void)pull->serial->Post([weak, pull, start, result = std::move(result)]() mutable {
        if (auto repo = weak.lock()) {
          repo->Concluded(pull, repo->Judge(std::move(result), pull->retry_times, start));
        } else {
          pull->done({});
        }
      });
    };
    if (connector_->GetConfigGroupAsync(pull->request, std::move(answered))) return;
  } else {
    pull->done(Fail(GroupFlowDestroyedError()));
    return;
  }
  // A connector that only lists synchronously holds a thread for the call,
  // which may fire a change: on the strand, like every change of the flow.
  (void)pull->serial->Post([weak = weak_from_this(), pull] {
    if (auto self = weak.lock()) {
      self->Concluded(pull, self->Attempt(pull->request, pull->retry_times));
    } else {
      pull->done({});
    }
  });
}

void ConfigGroupRepo::Concluded(const std::shared_ptr<AsyncPull>& pull, Attempted attempted) {
  if (attempted == Attempted::kDone) {
    pull->done({});
    return;
  }
  ++pull->retry_times;
  connector_->RetryPauseThen(retry_backoff_.Next(), pull->calls, [weak = weak_from_this(), pull] {
    if (auto self = weak.lock()) {
      self->NextAttempt(pull);
    } else {
      pull->done({});  // let go during the pause: the pass goes on without it
    }
  });
}

void ConfigGroupRepo::AddChangeListener(ConfigGroupRepoChangeListener listener) {
  WriterMutexLock lock(lock_);
  listeners_.push_back(std::move(listener));
}

void ConfigGroupRepo::FireChange(std::shared_ptr<const ConfigGroupResponse> response, bool exists) {
  std::vector<ConfigGroupRepoChangeListener> listeners;
  {
    ReaderMutexLock lock(lock_);
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener(*response);
  remote_ref_.store(exists ? std::move(response) : nullptr);
}

FetchFailure ConfigGroupRepo::LastFetchFailure() const {
  MutexLock lock(failure_mu_);
  return last_failure_;
}

void ConfigGroupRepo::SetLastFailure(FetchFailure failure) {
  MutexLock lock(failure_mu_);
  last_failure_ = std::move(failure);
}

}  // namespace corvane::configuration
