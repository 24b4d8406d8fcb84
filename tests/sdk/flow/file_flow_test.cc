// The file flow against an in-process scriptable connector: one object and one
// pull per subscribed file, pulls with growing pauses and the cache fall-back,
// change classification and delivery, long-polling bookkeeping, and stopping.
#include <algorithm>

#include "file_flow_fixture.h"

#include <fstream>
#include <iterator>

#include "sdk/model/health_board.h"

namespace corvane::configuration {
namespace {

using namespace file_flow_testing;  // NOLINT(google-build-using-namespace): the bench this file tests on

// Four threads ask for one subscribed file at once; all must get the same object, and the centre
// must see a single pull for it.
TEST_F(FileFlowTest, SubscribedRequestsShareOneObjectAndOnePull) {
  connector_->SetRelease("a.yaml", Released("k: v", 3));
  Flow();

  std::vector<std::shared_ptr<ConfigFile>> got(4);
  {
    // The jthreads join when this block ends, so every slot is filled before the checks below read
    // the vector.
    std::vector<std::jthread> callers;
    // Each thread writes only its own slot of got, so the vector needs no lock.
    for (auto& slot : got) callers.emplace_back([&] { slot = Get("a.yaml"); });
  }
  for (const auto& file : got) EXPECT_EQ(file, got[0]);
  // A call made after the racing callers finished still finds the shared object rather than
  // pulling again.
  EXPECT_EQ(Get("a.yaml"), got[0]);
  EXPECT_EQ(got[0]->GetContent(), "k: v");

  const auto pulls = connector_->Pulls();
  // Exactly one pull, though four callers asked at once.
  ASSERT_EQ(pulls.size(), 1u);
  const Record& request = pulls[0].request;
  // The first pull asks with version 0 because no release is held yet.
  EXPECT_EQ(request.Version, 0u);
  // Pulls carry AgentMode and the configured tags; the watch entries checked in a later test carry
  // SDKMode and no tags.
  EXPECT_EQ(request.Mode, AgentMode);
  EXPECT_THAT(request.Tags, ElementsAre(ConfigFileTag{"env", "test"}));
  // The first log line shows the pull starting at version 0; the second shows the long-polling
  // entry registered with the pulled version 3.
  EXPECT_TRUE(lines_->Contains(
      "INFO [Config] start pull config file. config file = {Namespace:ns FileGroup:app FileName:a.yaml Mode:1}, "
      "version = 0"));
  EXPECT_TRUE(lines_->Contains(
      "INFO [Config] add long polling config file. metadata corvane::DefaultConfigFileMetadata{Namespace:\"ns\", "
      "FileGroup:\"app\", FileName:\"a.yaml\", Mode:1}, version: 3"));
}

// A slow first pull of one file does not hold up the first pull of another:
// b's first attempt is made while a is still between its retries, and two
// callers of one file still share one pull sequence and one object.
TEST_F(FileFlowTest, FirstPullsOfDifferentFilesRunSideBySide) {
  // With fall-back off and every pull answered with a server error, each file makes all three
  // attempts and ends without content.
  config_.GetConfigFile().GetLocalCache().SetFallbackToLocalCache(false);
  connector_->SetOutage(FakeConnector::Outage::kServerCode);
  // Pauses of 1 and 2 units at 200 ms each keep a.yaml between retries for about 0.6 s, long
  // enough for b.yaml's first attempt to land in that window.
  timings_.retry_delay_unit = std::chrono::milliseconds(200);  // a's three attempts span 0.6 s
  Flow();

  std::shared_ptr<ConfigFile> a1, a2, b;
  {
    std::vector<std::jthread> callers;
    callers.emplace_back([&] { a1 = Get("a.yaml"); });
    // The other callers start only once a.yaml's first attempt is in flight, so a2 must join the
    // running pull sequence and b's pull starts while a is pausing.
    ASSERT_TRUE(corvane::testing::WaitFor([&] { return connector_->PullCount() >= 1; }, kDeadline));
    callers.emplace_back([&] { a2 = Get("a.yaml"); });
    callers.emplace_back([&] { b = Get("b.yaml"); });
  }
  EXPECT_EQ(a1, a2);
  ASSERT_NE(b, nullptr);

  std::vector<std::string> order;
  for (const auto& pull : connector_->Pulls()) order.push_back(pull.request.FileName);
  ASSERT_EQ(order.size(), 6u) << "three attempts each, the second caller of a.yaml adds none";
  // The reverse find turns into a forward iterator at a.yaml's last attempt; for the order a, b,
  // a, b, a, b, last_a points at index 4 and first_b at index 1.
  const auto last_a = std::find(order.rbegin(), order.rend(), "a.yaml").base() - 1;
  const auto first_b = std::find(order.begin(), order.end(), "b.yaml");
  // b's first attempt must come before a's last one; running the files one after the other would
  // put all three a attempts first.
  EXPECT_LT(first_b, last_a) << "b.yaml waited for every attempt of a.yaml";
}

TEST_F(FileFlowTest, UnsubscribedRequestsGetOwnObjectsAndAreNotWatched) {
  connector_->SetRelease("a.yaml", Released("a", 3));
  connector_->SetRelease("b.yaml", Released("b", 1));
  Flow();

  // Unsubscribed requests are not shared: each gets its own object and makes its own pull.
  auto first = Get("b.yaml", /*subscribe=*/false);
  auto second = Get("b.yaml", /*subscribe=*/false);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->GetContent(), "b");
  EXPECT_EQ(connector_->PullCount(), 2u);
  // Neither unsubscribed request starts a watch.
  EXPECT_EQ(connector_->WatchCount(), 0u) << "no subscription, no long polling";

  // A subscribed request is what starts long polling, with the file at its pulled version 3.
  Get("a.yaml");
  AwaitWatchCalls(1);
  const auto watched = connector_->Watches().at(0);
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0].FileName, "a.yaml");
  EXPECT_EQ(watched[0].Version, 3u);
  // The watch entry uses SDKMode even though the pull for this file used AgentMode.
  EXPECT_EQ(watched[0].Mode, SDKMode) << "watch entries never carry the request mode";
  EXPECT_TRUE(watched[0].Tags.empty());
}

// Attempts are paused 1, 2, 4 units; the pauses keep growing over the repository's life.
TEST_F(FileFlowTest, CentreDownGivesAnEmptyObjectAfterGrowingPauses) {
  // Fall-back is off so that no cached copy can hide the failed pulls.
  config_.GetConfigFile().GetLocalCache().SetFallbackToLocalCache(false);
  connector_->SetOutage(FakeConnector::Outage::kServerCode);
  Flow();

  const auto start = Clock::now();
  auto file = Get("down.yaml");
  const auto elapsed = Clock::now() - start;
  ASSERT_NE(file, nullptr);
  // Even when every attempt fails the caller gets an object, just an empty one.
  EXPECT_FALSE(file->HasContent());
  EXPECT_EQ(file->GetContent(), "");
  auto pulls = connector_->Pulls();
  ASSERT_EQ(pulls.size(), 3u);
  // The gaps between attempts are at least 1 and 2 units.
  EXPECT_GE(pulls[1].at - pulls[0].at, 1 * kUnit);
  EXPECT_GE(pulls[2].at - pulls[1].at, 2 * kUnit);
  // 1 + 2 + 4 = 7 units: the caller also waits out a pause after the third failure before the
  // empty object is returned.
  EXPECT_GE(elapsed, 7 * kUnit) << "the third failure is paused too";
  // The log numbers the three failed attempts 0, 1 and 2.
  for (int attempt : {0, 1, 2}) {
    EXPECT_TRUE(lines_->Contains(
        fmt::format("ERROR [Config] pull response with unexpected code. retry-times={} code=500000", attempt)));
  }

  // A notified version pulls again; the pauses go on from where they were.
  connector_->SetOutage(FakeConnector::Outage::kTransport);
  // The file was subscribed, so it is watched even though its pulls failed.
  AwaitWatchCalls(1);
  // Announcing version 5 makes the flow pull again with that version.
  connector_->AnswerWatchWithChange("down.yaml", 5);
  // The next watch round starts only after the announcement has been handled, including its three
  // failed attempts.
  AwaitWatchCalls(2);
  pulls = connector_->Pulls();
  ASSERT_EQ(pulls.size(), 6u);
  EXPECT_EQ(pulls[3].request.Version, 5u);
  // The pauses continue at 8 and 16 units instead of starting again at 1, 2, 4.
  EXPECT_GE(pulls[4].at - pulls[3].at, 8 * kUnit);
  EXPECT_GE(pulls[5].at - pulls[4].at, 16 * kUnit);
  // A transport failure is logged in a different form from the server-code failures above.
  EXPECT_TRUE(lines_->Contains("ERROR [Config] failed to pull config file. retry times = 2, err = "));
  EXPECT_FALSE(file->HasContent());
}

// A file first asked for while the centre could not be reached is asked
// again, with the growing pauses, until the centre answers: with its release
// or with "not released". Long polling would announce neither.
TEST_F(FileFlowTest, AFirstPullThatFoundNoCentreIsRetriedUntilTheCentreAnswers) {
  // Both files are first asked for while the centre is unreachable; late.yaml has a release there,
  // absent.yaml has none.
  config_.GetConfigFile().GetLocalCache().SetFallbackToLocalCache(false);
  connector_->SetRelease("late.yaml", Released("late: 1", 3));
  connector_->SetOutage(FakeConnector::Outage::kTransport);
  Flow();
  auto released = Get("late.yaml");
  auto absent = Get("absent.yaml");
  ASSERT_NE(released, nullptr);
  ASSERT_NE(absent, nullptr);
  // Since the centre never answered, neither file is known to be released or not released.
  EXPECT_EQ(released->GetReleaseState(), ReleaseState::kUnknown);
  EXPECT_EQ(absent->GetReleaseState(), ReleaseState::kUnknown);
  // The pauses keep growing while the centre stays away.
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return connector_->PullCount() >= 10; }, kDeadline));

  // Once the centre answers again, the running retries must fetch late.yaml and learn that
  // absent.yaml is not released, with no announcement needed.
  connector_->SetOutage(FakeConnector::Outage::kNone);
  EXPECT_TRUE(corvane::testing::WaitFor([&] { return released->GetContent() == "late: 1"; }, kDeadline));
  EXPECT_TRUE(
      corvane::testing::WaitFor([&] { return absent->GetReleaseState() == ReleaseState::kNotReleased; }, kDeadline));
  // Pull timestamps are grouped by file so each file's retry pauses can be checked on its own.
  std::map<std::string, std::vector<Clock::time_point>> attempts;
  for (const auto& pull : connector_->Pulls()) attempts[pull.request.FileName].push_back(pull.at);
  for (const auto& [name, at] : attempts) {
    ASSERT_GE(at.size(), 5u) << name;
    // The gap between a file's fourth and fifth attempts is at least 8 units, as in the 1, 2, 4, 8
    // progression.
    EXPECT_GE(at[4] - at[3], 8 * kUnit) << name << ": the retries go on with the repository's pauses";
  }
}

// A release fetched while the centre was up is served from the cache once it
// is down, decrypted through the chain when it was encrypted; unless falling
// back is switched off.
TEST_F(FileFlowTest, FallbackServesTheCachedRelease) {
  struct Case {
    bool encrypted;
    bool fallback;
  };
  // All four combinations of encrypted release and fall-back switch.
  for (const Case c : {Case{false, true}, Case{true, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(fmt::format("encrypted={} fallback={}", c.encrypted, c.fallback));
    // A fresh connector for each case resets the pull count, outage and releases left by the
    // previous case.
    connector_ = std::make_shared<FakeConnector>();
    // The old cache file is removed so the wait below can only pass on this case's own write.
    std::filesystem::remove(CachePath("cached.yaml"));
    config_.GetConfigFile().GetLocalCache().SetFallbackToLocalCache(c.fallback);
    connector_->SetRelease("cached.yaml", Released("secret: 1", 4, c.encrypted));
    // The decrypting chain is installed only for encrypted releases.
    Flow(c.encrypted ? CryptoChain() : configfilter::Chain{});

    // Unsubscribed, so long polling cannot start pulls that would disturb the counts.
    auto fresh = Get("cached.yaml", /*subscribe=*/false);
    EXPECT_EQ(fresh->GetContent(), "secret: 1");
    // The cache is written in the background, after the release is served.
    ASSERT_TRUE(
        corvane::testing::WaitFor([&] { return std::filesystem::exists(CachePath("cached.yaml")); }, kDeadline));

    connector_->SetOutage(FakeConnector::Outage::kTransport);
    const std::size_t before = connector_->PullCount();
    auto fallen_back = Get("cached.yaml", /*subscribe=*/false);
    // All three attempts still reach the connector; the cache is read only after them, with no
    // fourth call.
    EXPECT_EQ(connector_->PullCount() - before, 3u) << "the cache is read without another server call";
    EXPECT_EQ(fallen_back->HasContent(), c.fallback);
    EXPECT_EQ(fallen_back->GetContent(), c.fallback ? "secret: 1" : "");
    EXPECT_EQ(lines_->Contains("ERROR [Config] fallback to local cache success."), c.fallback);
    // Clearing the log lines and dropping the flow keeps one case's fall-back message from
    // satisfying the next case's check.
    lines_->Clear();
    flow_.reset();
  }
}

// A cache that cannot be written (a regular file where its directory belongs:
// not even root gets past that) holds up no release: it reaches its listener
// while the cache is failing, the context's health board hears the state start
// once, and end once the directory is back; the release is cached then.
TEST_F(FileFlowTest, UnwritableCacheHoldsUpNoReleaseAndIsReportedOnce) {
  // The persist retry interval is set to 20 ms, so the failing cache is retried many times within
  // the test.
  const std::string cache_dir = dir_ / "cache";
  config_.GetConfigFile().GetLocalCache().SetPersistDir(cache_dir);
  config_.GetConfigFile().GetLocalCache().SetPersistRetryInterval(std::chrono::milliseconds(20));
  // The board's observer runs on another thread, so the recorded changes are guarded by mu, and
  // seen returns a copy taken under the lock.
  std::mutex mu;
  std::vector<HealthChange> changes;
  const auto seen = [&] {
    std::lock_guard lock(mu);
    return changes;
  };
  auto board = std::make_shared<HealthBoard>();
  board->SetObserver([&](const HealthChange& change) {
    std::lock_guard lock(mu);
    changes.push_back(change);
  });
  connector_->SetRelease("a.yaml", Released("k: v", 3));
  // The health board is handed to the flow here; Flow() is not used for this test.
  auto made = NewConfigFileFlow(connector_, {}, config_, {}, timings_, board);
  ASSERT_TRUE(made.ok());
  flow_ = std::move(made).value();
  // The directory is replaced by a regular file only after the flow has been made, so the flow is
  // created normally and every later cache write fails.
  std::filesystem::remove_all(cache_dir);
  std::ofstream(cache_dir) << "in the way\n";

  // The pull is served even though its cache write cannot succeed.
  auto file = Get("a.yaml");
  EXPECT_EQ(file->GetContent(), "k: v");
  EventLog events;
  file->AddChangeListener(events.Callback());
  AwaitWatchCalls(1);
  connector_->SetRelease("a.yaml", Released("k: w", 4));
  connector_->AnswerWatchWithChange("a.yaml", 4);
  // The watched change reaches its listener while the cache is still failing.
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return events.Size() == 1; }, kDeadline));
  EXPECT_EQ(events.Events()[0].NewValue, "k: w");
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return !seen().empty(); }, kDeadline));
  // The first report is the start of the unwritable-cache state, and its cause names the
  // directory.
  EXPECT_EQ(seen()[0].State, HealthState::kCacheUnwritable);
  EXPECT_TRUE(seen()[0].Failing);
  EXPECT_THAT(seen()[0].Cause, HasSubstr(cache_dir));
  // No pull retry was logged, so no pull waited on the failing disk.
  EXPECT_EQ(lines_->Count("retry times"), 0u) << "a caller waited for the disk";

  // Putting the directory back should end the failing state.
  std::filesystem::remove(cache_dir);
  std::filesystem::create_directory(cache_dir);
  // The second health change reports the state ending.
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return seen().size() == 2; }, kDeadline));
  EXPECT_FALSE(seen()[1].Failing);
  // Despite retries every 20 ms, the write failure is warned about only once.
  EXPECT_EQ(lines_->Count("Fail to write cache files in " + cache_dir), 1u) << "every retry warned";
  // Once the directory exists again, the pending release is written to its cache file.
  const std::string cached = cache_dir + "/" + CacheFileName(kNs, kGroup, "a.yaml");
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return std::filesystem::exists(cached); }, kDeadline));
  std::ifstream in(cached);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("k: w"));
  // No further health change followed the end of the state.
  EXPECT_EQ(seen().size(), 2u);
}

// Every kind of change, in the order fired, to queues and callbacks alike, and
// to the event reporters.
TEST_F(FileFlowTest, ChangesAreClassifiedAndDelivered) {
  // A failing reporter goes first; its error is logged (checked at the end) and does not keep
  // events from the second reporter.
  auto failing = std::make_shared<RecordingReporter>(/*failing=*/true);
  auto reporter = std::make_shared<RecordingReporter>();
  Flow({}, {failing, reporter});
  // c.yaml has no release yet, so the first announced release will be classified as Added.
  auto file = Get("c.yaml");  // not released yet
  ASSERT_FALSE(file->HasContent());

  auto queue = file->AddChangeListenerWithChannel();
  EventLog callback;
  // This log is filled only by a listener that is added during the first delivery.
  EventLog late;  // registered from inside a callback: sees only later changes
  file->AddChangeListener(callback.Callback());
  // The mutable flag makes sure the late listener is added once, on the first change.
  file->AddChangeListener([&, registered = false](const ConfigFileChangeEvent&) mutable {
    if (!registered) file->AddChangeListener(late.Callback());
    registered = true;
  });
  AwaitWatchCalls(1);

  const Persistent first_settings{"UTF-8", "/etc/app", "reload"};
  const Persistent second_settings{"GBK", "/etc/app2", ""};
  struct Step {
    const char* what;
    // An empty release means the step removes the file from the centre.
    std::optional<Release> release;  // none: deleted on the centre
    std::uint64_t notified;
    ChangeType type;
    std::string old_value;
    std::string new_value;
    Persistent persistent;
  };
  // The first release repeats label k; the check below expects the later value b to be kept.
  const Step steps[] = {
      {"first release", Release{"one", 1, first_settings, {{"k", "a"}, {"k", "b"}}}, 1, Added, kNotExistedFileContent,
       "one", first_settings},
      {"same version again", Release{"one", 1, first_settings, {}}, 2, NotChanged, "one", "one", first_settings},
      {"new content", Release{"two", 4, second_settings, {}}, 4, Modified, "one", "two", second_settings},
      {"deleted", std::nullopt, 5, Deleted, "two", "", Persistent{}},
      {"released again", Release{"three", 6, {}, {}}, 6, Modified, "", "three", Persistent{}},
  };
  // The first watch round is already in progress, so the count starts at 1.
  std::size_t watches = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.release) {
      connector_->SetRelease("c.yaml", *step.release);
    } else {
      connector_->Remove("c.yaml");
    }
    connector_->AnswerWatchWithChange("c.yaml", step.notified);
    // The next watch round starts only after this change has been handled, so the event is already
    // queued when it is read.
    AwaitWatchCalls(++watches);
    auto event = queue->GetFor(kDeadline);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->ChangeType, step.type);
    EXPECT_EQ(event->OldValue, step.old_value);
    EXPECT_EQ(event->NewValue, step.new_value);
    EXPECT_EQ(event->Persistent, step.persistent);
    EXPECT_EQ(event->ConfigFileMetadata->GetFileName(), "c.yaml");
    EXPECT_EQ(file->GetContent(), step.new_value);
    // HasContent follows whether the new value is non-empty, so a deleted file reads as empty.
    EXPECT_EQ(file->HasContent(), !step.new_value.empty());
    // The cache file is written for a release and removed on deletion, but in the background,
    // hence the wait.
    EXPECT_TRUE(corvane::testing::WaitFor(
        [&] { return std::filesystem::exists(CachePath("c.yaml")) == step.release.has_value(); }, kDeadline))
        << "the cache follows the release in the background";
    if (step.type == Added) {
      EXPECT_EQ(file->GetLabels(), (std::map<std::string, std::string>{{"k", "b"}}));
    }

    // After the NotChanged step the held release is version 1; the centre then answers an
    // announced version 3 with a version 0 release.
    if (step.type == NotChanged) {
      // A stale answer (older than the held release) is neither saved nor fired.
      connector_->SetRelease("c.yaml", Released("stale", 0));
      connector_->AnswerWatchWithChange("c.yaml", 3);
      AwaitWatchCalls(++watches);
      EXPECT_EQ(file->GetContent(), "one");
      // Nothing was queued for the stale answer.
      EXPECT_EQ(queue->size(), 0u);
    }
  }
  // The persistent settings of later releases appear only on the change events; the object keeps
  // the settings it was created with.
  EXPECT_EQ(file->GetPersistent(), Persistent{}) << "kept from creation, when the file did not exist";

  const auto seen = callback.Events();
  ASSERT_EQ(seen.size(), std::size(steps));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].ChangeType, steps[i].type);
  // The late listener was added during the first change, so it receives every change except that
  // one.
  EXPECT_EQ(late.Size(), std::size(steps) - 1);

  // The creation's not-found plus five changes, to both reporters in turn.
  EXPECT_EQ(failing->Events().size(), reporter->Events().size());
  const auto reported = reporter->Events();
  // One event for the not-found result when the file was first asked for, plus one per step.
  ASSERT_EQ(reported.size(), 1 + std::size(steps));
  std::vector<std::string> versions;
  for (const auto& event : reported) {
    EXPECT_EQ(event.BaseType, events::ConfigBaseEvent);
    EXPECT_EQ(event.Event.EventName, "ConfigUpdated");
    EXPECT_EQ(event.Event.ClientType, "agent");
    EXPECT_EQ(event.Event.Namespace, kNs);
    EXPECT_EQ(event.Event.ConfigGroup, kGroup);
    EXPECT_EQ(event.Event.ConfigFileName, "c.yaml");
    EXPECT_EQ(event.Event.ClientId, "");
    EXPECT_THAT(event.Event.EventTime,
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    versions.push_back(event.Event.ConfigFileVersion);
  }
  // Versions are reported as "v" plus the number, empty when there is no release; the NotChanged
  // step still reports v1.
  EXPECT_THAT(versions, ElementsAre("", "v1", "v1", "v4", "", "v6"));
  // The failing reporter's error is logged, with the event it failed to send.
  EXPECT_TRUE(lines_->Contains("ERROR [Config] report event({BaseType:0 ConfigEvent:{EventName:ConfigUpdated"));
}

TEST_F(FileFlowTest, LongPollingKeepsTheHighestAnnouncedVersion) {
  connector_->SetRelease("w.yaml", Released("w", 3));
  Flow();
  Get("w.yaml");
  AwaitWatchCalls(1);
  std::size_t watches = 1;
  // next answers the held watch, waits for the next round, and returns the version that round
  // sends for the first watched file.
  auto next = [&](SDKResult<ConfigFileResponse> answer) {
    connector_->AnswerWatch(std::move(answer));
    AwaitWatchCalls(++watches);
    return connector_->Watches().back().at(0).Version;
  };
  // change builds a success answer naming one file at the given version.
  auto change = [](const std::string& name, std::uint64_t version) {
    ConfigFileResponse answer = Answer(configconnector::kExecuteSuccess);
    answer.File->Namespace = kNs;
    answer.File->FileGroup = kGroup;
    answer.File->FileName = name;
    answer.File->Version = version;
    return answer;
  };

  // Older announcements, no-change answers, other files' versions and answers without a file all
  // leave the watched version at 3.
  EXPECT_EQ(next(change("w.yaml", 2)), 3u) << "an older announcement keeps the known version";
  EXPECT_EQ(next(Answer(configconnector::kDataNoChange)), 3u);
  EXPECT_EQ(next(change("other.yaml", 9)), 3u);
  EXPECT_EQ(next(Answer(configconnector::kExecuteSuccess)), 3u) << "an answer without a file";
  // Only the first pull has been made; none of these answers triggered another.
  EXPECT_EQ(connector_->PullCount(), 1u) << "none of these pulls";

  const auto before_failure = Clock::now();
  EXPECT_EQ(next(Fail(NewSDKError(ErrCodeNetworkError, nullptr, "reset"))), 3u);
  EXPECT_EQ(next(Answer(500000)), 3u);
  // The two failed watch rounds together took at least 100 ms because of the pause after each
  // failure.
  EXPECT_GE(Clock::now() - before_failure, std::chrono::milliseconds(100)) << "a pause after each failure";
  EXPECT_TRUE(lines_->Contains("ERROR [Config] long polling failed. Corvane-1007(ErrCodeNetworkError): reset"));
  EXPECT_TRUE(lines_->Contains("ERROR [Config] long polling result with unexpect code. code = 500000"));

  connector_->SetRelease("w.yaml", Released("w7", 7));
  // A higher announced version is adopted for the next round and pulled.
  EXPECT_EQ(next(change("w.yaml", 7)), 7u);
  ASSERT_EQ(connector_->PullCount(), 2u);
  EXPECT_EQ(connector_->Pulls().back().request.Version, 7u) << "the pull asks with the announced version";
  EXPECT_TRUE(lines_->Contains(
      "INFO [Config] received change event by long polling. file = namespace=nsgroup=appfile_name=w.yaml"
      "version=7encrypt=falsetags=null, new version = 7, old version = 3"));
}

// Every round names every watched file; a change moves only its own file's
// entry, and every other file keeps the version it was watched with.
TEST_F(FileFlowTest, EachRoundNamesEveryFileWithItsOwnVersion) {
  connector_->SetRelease("p.yaml", Released("p", 3));
  connector_->SetRelease("q.yaml", Released("q", 5));
  Flow();
  Get("p.yaml");
  Get("q.yaml");
  AwaitWatchCalls(1);
  // Reads the file versions sent in the latest watch round.
  auto versions = [&] {
    std::map<std::string, std::uint64_t> by_name;
    const auto watches = connector_->Watches();
    for (const Record& entry : watches.back()) by_name[entry.FileName] = entry.Version;
    return by_name;
  };
  using Versions = std::map<std::string, std::uint64_t>;
  // The first round names both files, each with its pulled version.
  EXPECT_EQ(versions(), (Versions{{"p.yaml", 3}, {"q.yaml", 5}}));

  connector_->SetRelease("p.yaml", Released("p8", 8));
  connector_->AnswerWatchWithChange("p.yaml", 8);
  AwaitWatchCalls(2);
  // Only p.yaml moves to the announced 8; q.yaml keeps 5.
  EXPECT_EQ(versions(), (Versions{{"p.yaml", 8}, {"q.yaml", 5}}));
  connector_->AnswerWatch(Answer(configconnector::kDataNoChange));
  AwaitWatchCalls(3);
  // A no-change answer leaves both entries as they were.
  EXPECT_EQ(versions(), (Versions{{"p.yaml", 8}, {"q.yaml", 5}}));
}

// Delivery never drops a change: a queue nobody reads holds the task up, and
// with it every later change of every file of the flow.
TEST_F(FileFlowTest, FullQueueHoldsUpLaterChanges) {
  connector_->SetRelease("x.yaml", Released("x0", 1));
  connector_->SetRelease("y.yaml", Released("y0", 1));
  Flow();
  auto x = Get("x.yaml");
  auto y = Get("y.yaml");
  auto unread = x->AddChangeListenerWithChannel();
  EventLog y_events;
  y->AddChangeListener(y_events.Callback());
  AwaitWatchCalls(1);

  // version is the last version released for x.yaml; watches counts the watch rounds seen so far.
  std::uint64_t version = 1;
  std::size_t watches = 1;
  // A handled change is followed by a new watch round; an unhandled one is not, because the task
  // is still blocked delivering it.
  auto change_x = [&](bool handled) {
    ++version;
    connector_->SetRelease("x.yaml", Released("x" + std::to_string(version), version));
    connector_->AnswerWatchWithChange("x.yaml", version);
    if (handled) AwaitWatchCalls(++watches);
  };
  // Fills x's unread queue to its capacity, one event per change.
  for (std::size_t i = 0; i < kConfigFileChangeQueueSize; ++i) change_x(/*handled=*/true);
  EXPECT_EQ(unread->size(), kConfigFileChangeQueueSize);

  change_x(/*handled=*/false);  // the 65th waits for room
  connector_->SetRelease("y.yaml", Released("y1", 2));
  connector_->AnswerWatchWithChange("y.yaml", 2);
  // The object already holds the newest content while its event waits for room in the queue.
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return x->GetContent() == "x" + std::to_string(version); }, kDeadline));
  // This gives y's change time to be delivered if nothing were blocking it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(y_events.Size(), 0u) << "y's change waits behind x's full queue";

  // Reading one event frees room, the blocked delivery finishes, and the task moves on to y's
  // change.
  ASSERT_TRUE(unread->Get().has_value());
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return y_events.Size() == 1; }, kDeadline));
  EXPECT_EQ(y_events.Events()[0].NewValue, "y1");
  // The blocked event took the freed place, so the queue is full again.
  EXPECT_EQ(unread->size(), kConfigFileChangeQueueSize);

  // Blocked in a put again: Destroy still returns.
  AwaitWatchCalls(watches + 2);
  // The task is blocked delivering to x's full queue again.
  change_x(/*handled=*/false);
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return x->GetContent() == "x" + std::to_string(version); }, kDeadline));
  // Destroy must return even while the task is blocked delivering.
  flow_->Destroy();
  // The event that was blocked when Destroy was called never entered the queue.
  EXPECT_EQ(unread->size(), kConfigFileChangeQueueSize);
}

TEST_F(FileFlowTest, DestroyCancelsAHeldWatchAndNothingRunsAfterIt) {
  connector_->SetRelease("d.yaml", Released("d", 1));
  Flow();
  Get("d.yaml");
  AwaitWatchCalls(1);  // held by the centre: nothing is scripted

  const auto start = Clock::now();
  flow_->Destroy();
  // Destroy must cancel the held watch rather than wait for the centre to answer it.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // An announcement after Destroy must not start a pull or another watch.
  connector_->AnswerWatchWithChange("d.yaml", 2);
  EXPECT_EQ(connector_->WatchCount(), 1u);
  EXPECT_EQ(connector_->PullCount(), 1u);
  EXPECT_TRUE(lines_->Contains("INFO [Config] long polling task stopped"));
  flow_->Destroy();  // again: nothing left to do
}

TEST_F(FileFlowTest, DestroyWithoutCancellableWatchWaitsForTheCallAndIgnoresItsAnswer) {
  // The watch cannot be cancelled here, so Destroy has to wait for the held call to end.
  connector_->SetCancellable(false);
  connector_->SetRelease("d.yaml", Released("d", 1));
  Flow();
  auto file = Get("d.yaml");
  AwaitWatchCalls(1);

  std::jthread destroyer([&] { flow_->Destroy(); });
  // The centre answers only once Destroy is waiting, so the answer arrives after Destroy has
  // begun.
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return connector_->CancelRequested(); }, kDeadline));
  connector_->SetRelease("d.yaml", Released("d2", 2));
  connector_->AnswerWatchWithChange("d.yaml", 2);
  destroyer.join();
  // The answer to the watch that was pending when Destroy began is ignored: no pull, no content
  // change, no further watch.
  EXPECT_EQ(connector_->PullCount(), 1u) << "the announcement came after Destroy";
  EXPECT_EQ(file->GetContent(), "d");
  EXPECT_EQ(connector_->WatchCount(), 1u);
}

TEST_F(FileFlowTest, DestroyBeforeTheFirstWatchSendsNone) {
  // Timings built from one hour; the test expects no watch to have been sent by the time Destroy
  // runs.
  timings_ = ShortTimings(std::chrono::hours(1));
  connector_->SetRelease("d.yaml", Released("d", 1));
  Flow();
  Get("d.yaml");
  const auto start = Clock::now();
  flow_->Destroy();
  // Destroy still returns well within ten seconds, without waiting out that hour.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // No watch was sent before or after Destroy.
  EXPECT_EQ(connector_->WatchCount(), 0u);
}

}  // namespace
}  // namespace corvane::configuration
