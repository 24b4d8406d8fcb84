/*
 * Tests a flow that lists config file groups through a connector, keeps each group's current files
 * and fires change events when a listing brings a new revision. FakeConnector is the scripted
 * server. Per group, it answers from queued one-shot answers first and then from a standing
 * answer. It stamps every call with its arrival time, can block calls past a set count, and in
 * async mode keeps listings pending until the test answers them. EventLog gathers the events the
 * flow delivers so a test can wait for a count. The GroupFlowTest fixture starts a flow with short
 * timings over the shared connector and lets go of every held or pending listing before the flow
 * is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/contracts/client_timings.h"
#include "sdk/flow/configuration/config_group_flow.h"

namespace corvane::configuration {
namespace {

using namespace std::chrono_literals;
using configconnector::ConfigGroup;
using configconnector::ConfigGroupResponse;
using Clock = std::chrono::steady_clock;

// Upper bound for every wait in these tests, so a flow that never answers fails the test instead
// of hanging it.
constexpr auto kDeadline = 10s;

// Builds immutable shared file entries in names' order, all under namespace "ns" and group "app"
// with one version; for example, Files({"a.yaml"}, 2) gives one entry with Version 2.
SimpleConfigFileList Files(const std::vector<std::string>& names, std::uint64_t version = 1) {
  SimpleConfigFileList files;
  for (const auto& name : names) {
    SimpleConfigFile file;
    file.Namespace = "ns";
    file.FileGroup = "app";
    file.FileName = name;
    file.Version = version;
    files.push_back(std::make_shared<const SimpleConfigFile>(std::move(file)));
  }
  return files;
}

// Reduces a file list to its names in list order, so lists can be compared as plain vectors.
std::vector<std::string> Names(const SimpleConfigFileList& files) {
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file->FileName);
  return names;
}

// A successful listing whose response always names namespace "ns" and group "app", whichever group
// was asked for; only revision, files and version vary.
SDKResult<ConfigGroupResponse> Listed(std::string revision, const std::vector<std::string>& names,
                                      std::uint64_t version = 1) {
  return ConfigGroupResponse{.Code = configconnector::kExecuteSuccess,
                             .Namespace = "ns",
                             .Group = "app",
                             .Revision = std::move(revision),
                             .ReleaseFiles = Files(names, version)};
}

// A response carrying only a result code (not-found, no-change or an unknown value), with every
// other field left at its default.
SDKResult<ConfigGroupResponse> Coded(std::uint32_t code) {
  ConfigGroupResponse response;
  response.Code = code;
  return response;
}

// A failed result rather than a response, standing for a transport error.
SDKResult<ConfigGroupResponse> NetworkError() {
  return Fail(NewSDKError(ErrCodeNetworkError, nullptr, "connection refused"));
}

// Answers list calls from a per-group script: queued one-shot answers first,
// then the standing answer. Every call is recorded on arrival; calls after the
// n-th can be held until released, to stand for a slow server.
class FakeConnector final : public PluginBase, public configconnector::ConfigConnector {
 public:
  // The request exactly as received plus its arrival time, so tests can measure the pause between
  // two calls.
  struct Call {
    ConfigGroup request;
    Clock::time_point at;
  };

  // Records the call and notifies waiters before any blocking, so WaitForCalls also counts a call
  // that is being held. The call number is its 1-based position across all groups, and hold_after_
  // compares against it. The answer is taken only after the wait, so a script changed while a call
  // is held decides what that held call gets.
  SDKResult<ConfigGroupResponse> GetConfigGroup(const ConfigGroup& group) override {
    std::unique_lock lock(mu_);
    calls_.push_back({group, Clock::now()});
    const std::size_t number = calls_.size();
    cv_.notify_all();
    cv_.wait(lock, [&] { return number <= hold_after_; });
    return AnswerLocked(group);
  }

  // Async mode: a listing is sent and waits, holding no thread, until
  // AnswerPending() answers it on the caller's thread, as a transport would.
  bool GetConfigGroupAsync(const ConfigGroup& group, GroupDone done) override {
    // With async mode off, nothing is recorded or kept and false is returned, declining the
    // asynchronous listing.
    std::lock_guard lock(mu_);
    if (!async_) return false;
    calls_.push_back({group, Clock::now()});
    // The done callback is only stored here and is not run on this thread; it runs later from
    // AnswerPending on the test's thread.
    pending_.emplace_back(group, std::move(done));
    cv_.notify_all();
    return true;
  }
  // Affects only later asynchronous requests; listings already pending stay pending until
  // AnswerPending.
  void SetAsync(bool async) {
    std::lock_guard lock(mu_);
    async_ = async;
  }
  // True once at least n listings are pending at the same time; false after kDeadline.
  bool WaitForPending(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return pending_.size() >= n; });
  }
  // A multiset, so a group listed twice in one batch shows up twice and duplicates can be
  // detected.
  std::multiset<std::string> PendingGroups() const {
    std::lock_guard lock(mu_);
    std::multiset<std::string> names;
    for (const auto& [group, done] : pending_) names.insert(group.Group);
    return names;
  }
  // Takes every pending listing and computes its answer under the lock, in arrival order,
  // consuming queued answers as it goes. The callbacks run only after the lock is released, so a
  // callback that starts another listing can re-enter the connector without deadlocking on the
  // non-recursive mutex.
  void AnswerPending() {
    std::vector<std::pair<ConfigGroup, GroupDone>> pending;
    std::vector<SDKResult<ConfigGroupResponse>> answers;
    {
      std::lock_guard lock(mu_);
      pending.swap(pending_);
      for (const auto& [group, done] : pending) answers.push_back(AnswerLocked(group));
    }
    // answers[i] belongs to pending[i] because both vectors were filled in the same order.
    for (std::size_t i = 0; i < pending.size(); ++i) pending[i].second(std::move(answers[i]));
  }

  // Replaces the answer given once a group's queue is empty; it also applies to calls held at that
  // moment, since they are answered after their wait.
  void SetStanding(const std::string& group, SDKResult<ConfigGroupResponse> answer) {
    std::lock_guard lock(mu_);
    scripts_[group].standing = std::move(answer);
  }
  // One-shot answers are used first in, first out, each for exactly one call, before the standing
  // answer.
  void Queue(const std::string& group, SDKResult<ConfigGroupResponse> answer) {
    std::lock_guard lock(mu_);
    scripts_[group].queued.push_back(std::move(answer));
  }
  // Calls after the n-th (all groups) wait until ReleaseAll().
  void HoldAfter(std::size_t n) {
    // HoldAfter(0) holds even the first call. Nothing is notified here, so calls already held only
    // re-check when ReleaseAll or a new arrival wakes them.
    std::lock_guard lock(mu_);
    hold_after_ = n;
  }
  // SIZE_MAX lifts the limit for good, and notify_all wakes every held call so it re-checks its
  // predicate and returns.
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    hold_after_ = SIZE_MAX;
    cv_.notify_all();
  }

  // Copies the matching calls in arrival order while holding the lock, so the caller can read them
  // while the flow keeps calling.
  std::vector<Call> Calls(const std::string& group) const {
    std::lock_guard lock(mu_);
    std::vector<Call> calls;
    for (const auto& call : calls_) {
      if (call.request.Group == group) calls.push_back(call);
    }
    return calls;
  }
  // Counts calls of all groups together, held ones included.
  std::size_t CallCount() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // n counts calls across every group, so with several groups a wait for n more calls does not
  // mean n more calls of one group.
  bool WaitForCalls(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return calls_.size() >= n; });
  }

  // Group flows are not expected to use the single-file operations; each of them returns an
  // internal error.
  SDKResult<configconnector::ConfigFileResponse> GetConfigFile(configconnector::ConfigFileRecord&) override {
    return Unused();
  }
  SDKResult<configconnector::ConfigFileResponse> WatchConfigFiles(
      const std::vector<std::shared_ptr<configconnector::ConfigFileRecord>>&) override {
    return Unused();
  }
  SDKResult<configconnector::ConfigFileResponse> CreateConfigFile(const configconnector::ConfigFileRecord&) override {
    return Unused();
  }
  SDKResult<configconnector::ConfigFileResponse> UpdateConfigFile(const configconnector::ConfigFileRecord&) override {
    return Unused();
  }
  SDKResult<configconnector::ConfigFileResponse> PublishConfigFile(const configconnector::ConfigFileRecord&) override {
    return Unused();
  }

 private:
  // A group that was never scripted answers not-found, so it reads as absent.
  struct Script {
    std::deque<SDKResult<ConfigGroupResponse>> queued;
    SDKResult<ConfigGroupResponse> standing = Coded(configconnector::kNotFoundResource);
  };

  // Caller must hold mu_. operator[] creates a default script for an unknown group, which then
  // answers with the not-found default. The front of the queue is copied and then popped.
  SDKResult<ConfigGroupResponse> AnswerLocked(const ConfigGroup& group) {
    Script& script = scripts_[group.Group];
    if (!script.queued.empty()) {
      auto answer = script.queued.front();
      script.queued.pop_front();
      return answer;
    }
    return script.standing;
  }

  static SDKResult<configconnector::ConfigFileResponse> Unused() {
    return Fail(NewSDKError(ErrCodeInternalError, nullptr, "not used by groups"));
  }

  // Mutable so the const readers can lock.
  mutable std::mutex mu_;
  // One condition serves new calls, new pending listings and ReleaseAll.
  mutable std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::vector<Call> calls_;
  // SIZE_MAX means no call is ever held.
  std::size_t hold_after_ = SIZE_MAX;
  bool async_ = false;
  // Asynchronous listings with their done callbacks, in arrival order.
  std::vector<std::pair<ConfigGroup, GroupDone>> pending_;
};

// Gathers change events from whatever thread delivers them and lets the test wait until a given
// number has arrived.
class EventLog {
 public:
  // The callback captures this, so the log must outlive every group holding the callback; the
  // fixture declares events_ before flow_ so it is destroyed after the flow.
  OnConfigGroupChange Callback() {
    return [this](const ConfigGroupChangeEvent& event) {
      std::lock_guard lock(mu_);
      events_.push_back(event);
      cv_.notify_all();
    };
  }
  // Returns false once kDeadline passes with fewer than n events.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return events_.size() >= n; });
  }
  // Returns a copy, so later deliveries do not change what the test is reading.
  std::vector<ConfigGroupChangeEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConfigGroupChangeEvent> events_;
};

// Gives every test a fresh connector, one event log and a flow started on demand with short
// timings.
class GroupFlowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Calls held in GetConfigGroup are let go first; otherwise destroying the flow would wait on
    // them forever.
    connector_->ReleaseAll();
    // Destroying the flow waits for the listings in flight: answer them.
    connector_->SetAsync(false);
    connector_->AnswerPending();
    flow_.reset();
  }

  // By default a pass every 5ms, a retry unit of 1ms and an empty retry_random; callers script the
  // connector before the first Get so the first pull already sees the script.
  void StartFlow(std::chrono::milliseconds sync_interval = 5ms, std::chrono::milliseconds retry_unit = 1ms,
                 BackOff::UnitRandom retry_random = {}) {
    ConfigFlowTimings timings;
    timings.group_sync_interval = sync_interval;
    timings.retry_delay_unit = retry_unit;
    timings.retry_random = std::move(retry_random);
    flow_ = ConfigGroupFlow::New(connector_, timings);
  }

  // The first request for a group makes its first pull, bounded by the retry attempts. On failure
  // a non-fatal expectation is recorded and nullptr is returned, so callers follow with ASSERT_NE.
  std::shared_ptr<ConfigFileGroup> Get(const std::string& group) {
    auto result = flow_->GetConfigGroup("ns", group);
    EXPECT_TRUE(result.ok()) << result.error()->Error();
    return result.ok() ? *result : nullptr;
  }

  // Waits for `passes` further list calls, so every change of the passes
  // before them has been delivered.
  void WaitForPasses(std::size_t passes) { ASSERT_TRUE(connector_->WaitForCalls(connector_->CallCount() + passes)); }

  // Shared with the flow; the fixture keeps its own pointer to script the connector and inspect
  // its calls.
  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  // Declared before flow_, so it is destroyed after the flow that may still call into it.
  EventLog events_;
  std::unique_ptr<ConfigGroupFlow> flow_;  // last: stops before what its callbacks use
};

// Listings that hang on a silent centre hold threads of the flows' own, never
// the shared executor's workers: with more hung listings than the executor has
// workers, as many unrelated callbacks still run side by side at once, and the
// executor does not have to grow for them.
TEST(GroupFlowBlocking, HungListingsHoldNoSharedExecutorWorker) {
  // Each flow gets its own connector, so up to six listings can hang at once; the test goes on
  // once at least kCallPoolThreads of them hang.
  constexpr std::size_t kFlows = 6;
  std::vector<std::shared_ptr<FakeConnector>> connectors;
  std::vector<std::unique_ptr<ConfigGroupFlow>> flows;
  ConfigFlowTimings timings;
  timings.group_sync_interval = 5ms;
  timings.retry_delay_unit = 1ms;
  for (std::size_t i = 0; i < kFlows; ++i) {
    auto connector = std::make_shared<FakeConnector>();
    connector->SetStanding("app", Listed("r1", {"a.yaml"}));
    connector->HoldAfter(1);  // the first listing answers, every later one hangs
    auto flow = ConfigGroupFlow::New(connector, timings);
    // Call 1 is answered, so this first pull succeeds; only the passes after it hang.
    ASSERT_TRUE(flow->GetConfigGroup("ns", "app").ok());
    connectors.push_back(std::move(connector));
    flows.push_back(std::move(flow));
  }
  // A connector with a second call means that flow's pass is now blocked inside GetConfigGroup.
  auto hung = [&] {
    std::size_t n = 0;
    for (const auto& connector : connectors) n += connector->CallCount() >= 2 ? 1 : 0;
    return n;
  };
  const auto until = Clock::now() + kDeadline;
  while (hung() < kCallPoolThreads && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_GE(hung(), kCallPoolThreads);

  // threads_before is read only after the listings hang, so growth caused by the listings
  // themselves is not counted against the executor.
  Executor& shared = Executor::Shared();
  const std::size_t threads_before = shared.ThreadCount();
  // Posting the default worker count of tasks that each wait for all the others completes only if
  // every worker is free at once, so no worker can be stuck in a hung listing.
  const std::size_t side_by_side = Executor::Options{}.workers;
  std::mutex mu;
  std::condition_variable all_in;
  std::size_t arrived = 0;
  std::size_t met = 0;
  std::size_t left = 0;
  TaskGroup group(shared);
  for (std::size_t i = 0; i < side_by_side; ++i) {
    // Each task announces its arrival and waits up to kDeadline for all the others. met counts
    // tasks that saw everyone arrive, and left counts tasks that finished either way.
    ASSERT_TRUE(group.Post([&] {
      std::unique_lock lock(mu);
      ++arrived;
      all_in.notify_all();
      if (all_in.wait_for(lock, kDeadline, [&] { return arrived == side_by_side; })) ++met;
      ++left;
      all_in.notify_all();
    }));
  }
  {
    std::unique_lock lock(mu);
    // Twice kDeadline, since a task that never meets the others still spends a full kDeadline
    // before it leaves.
    ASSERT_TRUE(all_in.wait_for(lock, 2 * kDeadline, [&] { return left == side_by_side; }));
  }
  group.Close();
  EXPECT_EQ(met, side_by_side);
  EXPECT_LE(shared.ThreadCount(), threads_before) << "the executor grew to run its callbacks";

  // Released before the flows are destroyed, because each destruction waits for its held listing.
  for (const auto& connector : connectors) connector->ReleaseAll();
  flows.clear();
}

TEST_F(GroupFlowTest, FirstAnswerIsStoredWithoutEventAndOnlyTheRevisionCounts) {
  connector_->SetStanding("app", Listed("r1", {"a.yaml", "b.yaml"}));
  StartFlow();
  auto group = Get("app");
  ASSERT_NE(group, nullptr);
  // The listener is added after Get returned, when the first answer is already stored, so any
  // event would have to come from a later pass.
  group->AddChangeListener(events_.Callback());

  ConfigGroupFiles files = group->GetFiles();
  EXPECT_EQ(Names(files.Files), (std::vector<std::string>{"a.yaml", "b.yaml"}));
  EXPECT_EQ(files.Revision, "r1");
  EXPECT_TRUE(files.Found);

  // Another list under the same revision is not a change and is not taken.
  connector_->SetStanding("app", Listed("r1", {"c.yaml"}));
  // Only "app" is scripted and listed here, so three more calls are three more passes.
  WaitForPasses(3);
  EXPECT_TRUE(events_.Events().empty());
  EXPECT_EQ(Names(group->GetFiles().Files), (std::vector<std::string>{"a.yaml", "b.yaml"}));

  for (const auto& call : connector_->Calls("app")) {
    EXPECT_EQ(call.request.Namespace, "ns");
    EXPECT_EQ(call.request.Revision, "") << "every pull asks for the full list";
    EXPECT_EQ(call.request.Mode, SDKMode);
  }
}

TEST_F(GroupFlowTest, ChangedRevisionFiresOneEventWithBeforeAndAfter) {
  connector_->SetStanding("app", Listed("r1", {"a.yaml"}));
  StartFlow();
  auto group = Get("app");
  ASSERT_NE(group, nullptr);
  group->AddChangeListener(events_.Callback());

  connector_->SetStanding("app", Listed("r2", {"a.yaml", "b.yaml"}, 2));
  // Waits for the event first, then for three more passes, so a second event from the same r2
  // answer would have time to show.
  ASSERT_TRUE(events_.WaitFor(1));
  WaitForPasses(3);

  const auto events = events_.Events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(Names(events[0].Before), (std::vector<std::string>{"a.yaml"}));
  EXPECT_EQ(events[0].Before[0]->Version, 1U);
  EXPECT_EQ(Names(events[0].After), (std::vector<std::string>{"a.yaml", "b.yaml"}));
  EXPECT_EQ(events[0].After[0]->Version, 2U);
  EXPECT_EQ(group->GetFiles().Revision, "r2");
}

TEST_F(GroupFlowTest, GroupThatDisappearsAndReturns) {
  connector_->SetStanding("app", Listed("r1", {"a.yaml"}));
  StartFlow();
  auto group = Get("app");
  ASSERT_NE(group, nullptr);
  group->AddChangeListener(events_.Callback());

  // Not-found after a found group is a change whose After is empty.
  connector_->SetStanding("app", Coded(configconnector::kNotFoundResource));
  ASSERT_TRUE(events_.WaitFor(1));
  WaitForPasses(3);  // further not-found answers find nothing to take away
  ASSERT_EQ(events_.Events().size(), 1U);
  EXPECT_EQ(Names(events_.Events()[0].Before), (std::vector<std::string>{"a.yaml"}));
  EXPECT_TRUE(events_.Events()[0].After.empty());
  EXPECT_FALSE(group->GetFiles().Found);

  connector_->SetStanding("app", Listed("r2", {"b.yaml"}));
  ASSERT_TRUE(events_.WaitFor(2));
  EXPECT_TRUE(events_.Events()[1].Before.empty());
  EXPECT_EQ(Names(events_.Events()[1].After), (std::vector<std::string>{"b.yaml"}));
  // One more pass, so the r2 answer is current before GetFiles reads it.
  WaitForPasses(1);
  ConfigGroupFiles files = group->GetFiles();
  EXPECT_EQ(files.Revision, "r2");
  EXPECT_TRUE(files.Found);
}

TEST_F(GroupFlowTest, FailedAttemptsAreRetriedWithinOnePull) {
  // Each failure kind gets its own group, so queues and call counts do not mix between cases.
  const struct {
    const char* group;
    SDKResult<ConfigGroupResponse> failure;
  } cases[] = {
      {"network", NetworkError()},
      {"nochange", Coded(configconnector::kDataNoChange)},
      {"unexpected", Coded(500000)},
  };
  StartFlow(1h);  // no pass: only the first pull calls
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    // Two failures and then the standing success give exactly three calls within the one first
    // pull.
    connector_->Queue(c.group, c.failure);
    connector_->Queue(c.group, c.failure);
    connector_->SetStanding(c.group, Listed("r1", {"a.yaml"}));
    auto group = Get(c.group);
    ASSERT_NE(group, nullptr);
    // Exactly three, because with a one-hour interval no pass follows the first pull.
    EXPECT_EQ(connector_->Calls(c.group).size(), 3U);
    EXPECT_EQ(group->GetFiles().Revision, "r1");
  }
}

TEST_F(GroupFlowTest, ThreeFailuresGiveAnEmptyObjectAndTheNextPassFiresTheFirstChange) {
  // Three failed attempts in a row use up the first pull, so Get returns a group that has nothing
  // yet.
  connector_->Queue("app", NetworkError());
  connector_->Queue("app", Coded(configconnector::kDataNoChange));
  connector_->Queue("app", NetworkError());
  connector_->SetStanding("app", Listed("r1", {"a.yaml"}));
  connector_->HoldAfter(3);  // the first pass waits until the listener is in place
  StartFlow();
  auto group = Get("app");
  ASSERT_NE(group, nullptr);
  // An object is handed out even though every attempt failed, marked as not found.
  EXPECT_FALSE(group->GetFiles().Found);
  group->AddChangeListener(events_.Callback());
  // Once released, the held fourth call gets the standing r1 answer, and that is the first change:
  // Before is empty.
  connector_->ReleaseAll();

  ASSERT_TRUE(events_.WaitFor(1));
  EXPECT_TRUE(events_.Events()[0].Before.empty());
  EXPECT_EQ(Names(events_.Events()[0].After), (std::vector<std::string>{"a.yaml"}));
  WaitForPasses(1);  // the answer becomes current once its callbacks returned
  EXPECT_TRUE(group->GetFiles().Found);
}

// A centre back after an outage is asked at the normal pace again: the pause
// grows while failures last and starts from one unit after a success.
TEST_F(GroupFlowTest, RetryPauseGrowsWhileFailingAndResetsAfterASuccess) {
  // Calls 0 to 3 fail, 4 succeeds, 5 fails and 6 succeeds. With a 50ms unit the gaps checked are
  // at least 50, 100 and 400ms, and after the success the gap is back to at least 50ms and under
  // 400ms.
  constexpr auto kUnit = 50ms;
  for (int i = 0; i < 4; ++i) connector_->Queue("app", NetworkError());  // pauses of 1, 2, 4, 8 units
  connector_->Queue("app", Listed("r1", {"a.yaml"}));
  connector_->Queue("app", NetworkError());
  connector_->SetStanding("app", Listed("r1", {"a.yaml"}));
  // NoJitter makes each pause exactly its number of units, so the lower and upper bounds below can
  // be strict.
  StartFlow(1ms, kUnit, BackOff::NoJitter());
  ASSERT_NE(Get("app"), nullptr);
  ASSERT_TRUE(connector_->WaitForCalls(7));

  const auto calls = connector_->Calls("app");
  EXPECT_GE(calls[1].at - calls[0].at, 1 * kUnit);
  EXPECT_GE(calls[2].at - calls[1].at, 2 * kUnit);
  EXPECT_GE(calls[4].at - calls[3].at, 8 * kUnit);
  // Without the reset this pause would be 16 units.
  EXPECT_GE(calls[6].at - calls[5].at, 1 * kUnit);
  EXPECT_LT(calls[6].at - calls[5].at, 8 * kUnit) << "the success did not reset the pause";
}

// A group let go while its pull pauses after a failure is dropped under the
// pass: the pass goes on with the other groups.
TEST_F(GroupFlowTest, GroupLetGoDuringARetryPauseLeavesThePassesGoingOn) {
  // A 300ms pause is long enough for the group to be let go while its pull still waits.
  constexpr auto kUnit = 300ms;
  connector_->SetStanding("gone", Listed("r1", {"a.yaml"}));
  connector_->SetStanding("stays", Listed("r1", {"b.yaml"}));
  StartFlow(5ms, kUnit, BackOff::NoJitter());
  auto gone = Get("gone");
  ASSERT_NE(gone, nullptr);
  const ConfigFileListenerId listener = gone->AddRemovableChangeListener(events_.Callback());
  ASSERT_NE(Get("stays"), nullptr);

  // From here every call for "gone" fails, so its pull pauses for a unit after the next call.
  connector_->SetStanding("gone", NetworkError());
  // Calls already made for "gone"; once a newer one arrives, the pull is pausing.
  const std::size_t listed = connector_->Calls("gone").size();
  ASSERT_TRUE(connector_->WaitForCalls(connector_->CallCount() + 1));
  const auto until = Clock::now() + kDeadline;
  while (connector_->Calls("gone").size() == listed && Clock::now() < until) std::this_thread::sleep_for(1ms);
  // Its pull now pauses for a whole unit: let it go, and have it dropped by the next request.
  ASSERT_TRUE(gone->RemoveChangeListener(listener));
  gone.reset();
  // A request for another group, which should drop "gone" from the pass.
  ASSERT_NE(Get("other"), nullptr);

  // Three more "stays" calls within the deadline show that passes go on without the dropped group.
  const std::size_t stays = connector_->Calls("stays").size();
  while (connector_->Calls("stays").size() < stays + 3 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_GE(connector_->Calls("stays").size(), stays + 3) << "the pass stopped with the dropped group";
}

// Without groups no pass runs; a group asked for afterwards is listed every pass again.
TEST_F(GroupFlowTest, PassesStopWithTheLastGroupAndResumeWithTheNext) {
  connector_->SetStanding("app", Listed("r1", {"a.yaml"}));
  StartFlow(5ms);
  auto group = Get("app");
  ASSERT_NE(group, nullptr);
  // Adds a listener and removes it again, so the group ends with no listener.
  ASSERT_TRUE(group->RemoveChangeListener(group->AddRemovableChangeListener(events_.Callback())));
  // Drops the test's last reference to the group.
  group.reset();
  // The next pass drops the group; later ones would list nothing.
  const auto until = Clock::now() + kDeadline;
  // Polls every 50ms, ten sync intervals, and stops once a full period brings no new call.
  std::size_t calls = connector_->CallCount();
  for (;;) {
    std::this_thread::sleep_for(50ms);
    if (connector_->CallCount() == calls || Clock::now() > until) break;
    calls = connector_->CallCount();
  }
  ASSERT_EQ(connector_->CallCount(), calls) << "the group was never dropped";

  // A new group has to restart passes; three more calls show they run again.
  ASSERT_NE(Get("again"), nullptr);
  EXPECT_TRUE(connector_->WaitForCalls(connector_->CallCount() + 3)) << "passes did not resume";
}

// A pass sends its groups' listings side by side, so that their sends and
// answers share the transport's wake-ups; the changes they bring still reach
// the callbacks one at a time.
TEST_F(GroupFlowTest, APassListsItsGroupsSideBySideAndFiresTheirChangesOneAtATime) {
  // Five groups, all first listed at r1 by synchronous first pulls.
  const std::vector<std::string> groups = {"g1", "g2", "g3", "g4", "g5"};
  for (const auto& name : groups) connector_->SetStanding(name, Listed("r1", {"a.yaml"}));
  StartFlow(5ms);
  // inside counts callbacks running right now, most keeps its highest value, and changes counts
  // callbacks that finished.
  std::atomic<int> inside{0}, most{0}, changes{0};
  std::vector<std::shared_ptr<ConfigFileGroup>> held;
  for (const auto& name : groups) {
    held.push_back(Get(name));
    ASSERT_NE(held.back(), nullptr);
    held.back()->AddChangeListener([&](const ConfigGroupChangeEvent&) {
      const int now = ++inside;
      int seen = most.load();
      // Raises most to now unless another callback has already stored a higher value.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);  // long enough for an overlap to show
      --inside;
      ++changes;
    });
  }
  for (const auto& name : groups) connector_->SetStanding(name, Listed("r2", {"a.yaml", "b.yaml"}));
  // Async mode is switched on only after the first pulls, so only the following pass is left
  // pending.
  connector_->SetAsync(true);
  // All five pending at once means the pass sent every listing before any answer came back.
  ASSERT_TRUE(connector_->WaitForPending(groups.size())) << "a pass lists its groups one after the other";
  EXPECT_EQ(connector_->PendingGroups(), std::multiset<std::string>(groups.begin(), groups.end()))
      << "each group is listed once per pass";
  // All answers are given in one go on the test's thread, so the five changes become due together.
  connector_->AnswerPending();
  const auto until = Clock::now() + kDeadline;
  while (changes.load() < static_cast<int>(groups.size()) && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(changes.load(), static_cast<int>(groups.size()));
  // A maximum of 1 means the flow never ran two of its callbacks at once.
  EXPECT_EQ(most.load(), 1) << "two changes of one flow overlapped";
}

TEST_F(GroupFlowTest, GroupWithoutFilesReportsNothing) {
  // An empty file list under revision r0 reads as not found, with an empty revision.
  connector_->SetStanding("app", Listed("r0", {}));
  StartFlow();
  auto group = Get("app");
  ASSERT_NE(group, nullptr);
  ConfigGroupFiles files = group->GetFiles();
  EXPECT_TRUE(files.Files.empty());
  EXPECT_EQ(files.Revision, "");
  EXPECT_FALSE(files.Found);
}

TEST_F(GroupFlowTest, OneGroupHasOneObjectAndOneRepository) {
  connector_->SetStanding("app", Listed("r1", {"a.yaml"}));
  connector_->SetStanding("other", Listed("r1", {"a.yaml"}));
  StartFlow(1h);

  // The first request for app is made in AgentMode; a later request in another mode reuses the
  // object.
  auto first = flow_->GetConfigGroupWithReq({.Namespace = "ns", .FileGroup = "app", .Mode = AgentMode});
  ASSERT_TRUE(first.ok());
  auto second = flow_->GetConfigGroup("ns", "app");
  ASSERT_TRUE(second.ok());
  // The same object, and below only one call: the second request starts no pull.
  EXPECT_EQ(*first, *second);
  ASSERT_EQ(connector_->Calls("app").size(), 1U);
  EXPECT_EQ(connector_->Calls("app")[0].request.Mode, AgentMode) << "the first request's mode stays";

  // The key holds the namespace too.
  auto elsewhere = flow_->GetConfigGroup("ns2", "app");
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_NE(*elsewhere, *first);

  // Racing first requests still make one repository: one first pull.
  std::vector<std::future<std::shared_ptr<ConfigFileGroup>>> racers;
  // Four threads request "other" at the same time, alternating the mode.
  for (int i = 0; i < 4; ++i) {
    racers.push_back(std::async(std::launch::async, [this, i] {
      auto got = flow_->GetConfigGroupWithReq(
          {.Namespace = "ns", .FileGroup = "other", .Mode = i % 2 == 0 ? SDKMode : AgentMode});
      return got.ok() ? *got : nullptr;
    }));
  }
  std::vector<std::shared_ptr<ConfigFileGroup>> objects;
  for (auto& racer : racers) objects.push_back(racer.get());
  ASSERT_NE(objects[0], nullptr);
  for (const auto& object : objects) EXPECT_EQ(object, objects[0]);
  // One call for all four racers means exactly one first pull.
  EXPECT_EQ(connector_->Calls("other").size(), 1U);
}

TEST_F(GroupFlowTest, DestroyEndsAPauseAtOnceAndNoCallFollows) {
  // The first pull succeeds. Every later call fails, and each failure is followed by an hour's
  // pause.
  connector_->Queue("app", Listed("r1", {"a.yaml"}));
  connector_->SetStanding("app", NetworkError());
  StartFlow(5ms, 1h);
  auto group = Get("app");
  ASSERT_NE(group, nullptr);
  ASSERT_TRUE(connector_->WaitForCalls(2));  // the first pass failed and is pausing for an hour

  // Destroy runs on another thread, so if it never returns the test fails at the deadline instead
  // of hanging.
  auto destroyed = std::async(std::launch::async, [this] { flow_->Destroy(); });
  ASSERT_EQ(destroyed.wait_for(kDeadline), std::future_status::ready);
  std::this_thread::sleep_for(50ms);  // ten sync intervals
  // Still two calls after ten intervals: the pause ended and no new pass began.
  EXPECT_EQ(connector_->CallCount(), 2U);

  // Known groups are still handed out; new ones are refused without a call.
  EXPECT_TRUE(flow_->GetConfigGroup("ns", "app").ok());
  auto refused = flow_->GetConfigGroup("ns", "late");
  ASSERT_FALSE(refused.ok());
  // Requests for new groups after Destroy are refused with an invalid-state error.
  EXPECT_EQ(refused.error()->ErrorCode(), ErrCodeInvalidStateError);
  EXPECT_EQ(connector_->CallCount(), 2U);
  flow_->Destroy();  // idempotent
}

TEST_F(GroupFlowTest, DestroyWaitsOnlyForTheCallInFlight) {
  connector_->Queue("app", Listed("r1", {"a.yaml"}));
  connector_->SetStanding("app", NetworkError());  // would be retried if the pull went on
  // Call 1 (the first pull) is answered; the first pass's call is held.
  connector_->HoldAfter(1);
  StartFlow(5ms, 1ms);
  ASSERT_NE(Get("app"), nullptr);
  ASSERT_TRUE(connector_->WaitForCalls(2));  // the first pass is stuck in its call

  auto destroyed = std::async(std::launch::async, [this] { flow_->Destroy(); });
  // Destroy must still be waiting while the call is held.
  EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout) << "returned while a call was in flight";
  connector_->ReleaseAll();
  ASSERT_EQ(destroyed.wait_for(kDeadline), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  // The released call fails, yet no retry follows it after Destroy.
  EXPECT_EQ(connector_->CallCount(), 2U);
}

TEST_F(GroupFlowTest, DestroyCutsShortAFirstListingOnTheRequestingThread) {
  connector_->SetStanding("app", NetworkError());  // followed by an hour's pause
  // Holds the very first call, which is the first listing made on the requesting thread.
  connector_->HoldAfter(0);
  // One-hour interval and retry unit, so no other call can happen during the test.
  StartFlow(1h, 1h);
  auto requested = std::async(std::launch::async, [this] { return flow_->GetConfigGroup("ns", "app"); });
  ASSERT_TRUE(connector_->WaitForCalls(1));

  auto destroyed = std::async(std::launch::async, [this] { flow_->Destroy(); });
  EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout) << "returned while the listing was in its call";
  connector_->ReleaseAll();
  ASSERT_EQ(destroyed.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(requested.wait_for(kDeadline), std::future_status::ready);
  auto result = requested.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error()->ErrorCode(), ErrCodeInvalidStateError);
  // Only the held call: Destroy stopped the pull before any retry.
  EXPECT_EQ(connector_->CallCount(), 1U);
}

TEST_F(GroupFlowTest, CallbackMayRegisterAnotherCallbackWhileBeingCalled) {
  connector_->SetStanding("app", Listed("r1", {"a.yaml"}));
  StartFlow();
  auto group = Get("app");
  ASSERT_NE(group, nullptr);
  EventLog late;
  bool registered = false;  // only touched on the synchronisation task
  // outer is copied into the lambda, so the change is still logged in events_ through it.
  group->AddChangeListener([&, outer = events_.Callback()](const ConfigGroupChangeEvent& event) {
    if (!registered) {
      registered = true;
      // Registers a callback from inside a running callback; this must neither deadlock nor
      // deliver the current event to the new one.
      group->AddChangeListener(late.Callback());
    }
    outer(event);
  });

  connector_->SetStanding("app", Listed("r2", {"b.yaml"}));
  ASSERT_TRUE(events_.WaitFor(1));
  connector_->SetStanding("app", Listed("r3", {"c.yaml"}));
  ASSERT_TRUE(events_.WaitFor(2));
  ASSERT_TRUE(late.WaitFor(1));

  // The late callback starts with the change after its registration.
  const auto late_events = late.Events();
  ASSERT_EQ(late_events.size(), 1U);
  EXPECT_EQ(Names(late_events[0].After), (std::vector<std::string>{"c.yaml"}));
  flow_->Destroy();  // before `late` and `group` leave scope
}

}  // namespace
}  // namespace corvane::configuration
