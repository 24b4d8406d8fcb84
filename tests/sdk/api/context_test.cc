// Client contexts built and started against a real (fake) configuration
// centre on loopback: what the agent relies on from the library.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "corvane/api.h"
#include "corvane/config/configuration_impl.h"
#include "corvane/log.h"
#include "corvane/sdk_token.h"
#include "sdk/api/builtin_plugins.h"
#include "sdk/api/context_impl.h"
#include "sdk/contracts/manager.h"
#include "sdk/model/value_context.h"
#include "sdk/plugins/common/channel_pool.h"
#include "support/capturing_logger.h"
#include "support/fake_config_centre.h"
#include "support/test_support.h"

namespace corvane {
namespace {

using testing::CountEntries;
using testing::CountOwnThreads;
using testing::ThreadNames;

using std::chrono::milliseconds;

// Each test gets a fresh fake centre (`centre_`) and, from SetUp, a capturing logger.
// AgentConfiguration points new contexts at that centre.
class ContextTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The TempDir is made on the heap behind a static
  // pointer and never deleted, so the working directory stays in place for every test. The
  // built-in plugins are registered before any context is built.
  static void SetUpTestSuite() {
    // Contexts write their default logs and caches under the working directory.
    static testing::TempDir* work = new testing::TempDir();
    std::filesystem::current_path(work->path());
    RegisterBuiltinPlugins();
  }

  // The public constructors, with the background work's pauses shortened.
  static ClientTimings ShortTimings() {
    ClientTimings timings;
    timings.config_flow = {.retry_delay_unit = milliseconds(5),
                           .long_poll_start_delay = milliseconds(10),
                           .long_poll_failure_pause = milliseconds(10),
                           .group_sync_interval = milliseconds(20),
                           .retry_random = {}};
    return timings;
  }
  // Builds the context with the short timings and wraps it. A failed init passes its error through
  // unchanged, which is what the error-code checks in later tests read.
  static SDKResult<std::unique_ptr<ConfigAPI>> NewConfigAPIByConfig(std::shared_ptr<Configuration> config) {
    auto context = InitContextWithTimings(std::move(config), ShortTimings());
    if (!context.ok()) return Fail(context.error());
    return std::make_unique<ConfigAPI>(std::move(context).value());
  }
  static SDKResult<std::unique_ptr<ConfigGroupAPI>> NewConfigGroupAPIByConfig(std::shared_ptr<Configuration> config) {
    auto context = InitContextWithTimings(std::move(config), ShortTimings());
    if (!context.ok()) return Fail(context.error());
    return std::make_unique<ConfigGroupAPI>(std::move(context).value());
  }

  // Runs before each test body, so every test searches only the lines logged through
  // ConfigBaseLogger since it began.
  void SetUp() override { log_ = testing::InstallCapturingLogger(&log::ConfigBaseLogger); }

  // A configuration shaped like the agent's: the centre, a token, no cache fall-back.
  std::shared_ptr<ConfigurationImpl> AgentConfiguration() {
    auto config = std::make_shared<ConfigurationImpl>();
    config->Init();
    config->GetConfigFile().GetConfigConnectorConfig().SetAddresses({centre_.Address()});
    config->GetConfigFile().GetConfigConnectorConfig().SetToken("centre-secret-token");
    config->GetGlobal().GetServerConnector().SetAddresses({"127.0.0.1:1"});  // nothing listens there
    config->GetGlobal().GetServerConnector().SetToken("discovery-secret-token");
    // Reports to the absent discovery server give up quickly, so Destroy is quick too.
    config->GetGlobal().GetServerConnector().SetConnectTimeout(milliseconds(20));
    config->GetConfigFile().GetLocalCache().SetFallbackToLocalCache(false);
    return config;
  }

  // The fake centre is a member, so it exists before the test body asks for its Address().
  testing::FakeConfigCentre centre_;
  std::shared_ptr<testing::CapturingLogger> log_;
};

TEST_F(ContextTest, StartsServesFilesAndGroupsAndDeliversChanges) {
  centre_.Release(testing::FakeConfigCentre::File("ns", "app", "a.yaml", "k: 1", 1));
  auto api = NewConfigAPIByConfig(AgentConfiguration());
  ASSERT_TRUE(api.ok()) << api.error()->Error();
  auto file = (*api)->FetchConfigFile(
      {.Namespace = "ns", .FileGroup = "app", .FileName = "a.yaml", .Subscribe = true, .Mode = AgentMode});
  ASSERT_TRUE(file.ok()) << file.error()->Error();
  EXPECT_EQ((*file)->GetContent(), "k: 1");
  // The channel receives this file's change events; GetFor waits up to 20 s and returns an empty
  // optional if none arrives.
  auto events = (*file)->AddChangeListenerWithChannel();

  // A newer release of the same file must reach the listener as a Modified event carrying the new
  // content.
  centre_.Release(testing::FakeConfigCentre::File("ns", "app", "a.yaml", "k: 2", 2));
  auto event = events->GetFor(std::chrono::seconds(20));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->ChangeType, Modified);
  EXPECT_EQ(event->NewValue, "k: 2");

  // A second, separate context serves the group API.
  auto group_api = NewConfigGroupAPIByConfig(AgentConfiguration());
  ASSERT_TRUE(group_api.ok()) << group_api.error()->Error();
  auto group =
      (*group_api)->FetchConfigGroup({.Namespace = "ns", .FileGroup = "app", .Subscribe = true, .Mode = AgentMode});
  ASSERT_TRUE(group.ok()) << group.error()->Error();
  auto files = (*group)->GetFiles();
  ASSERT_TRUE(files.Found);
  // `front()` is safe only because `Found` was asserted; the group holds just a.yaml.
  EXPECT_EQ(files.Files.front()->FileName, "a.yaml");

  // The context's token UID is also written into the client labels as CLIENT_ID.
  const auto token = Internals(*(*api)->SDKContext()).GetValueContext().GetToken();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ((*api)->SDKContext()->GetConfig().GetGlobal().GetClient().GetLabels().at("CLIENT_ID"), token->UID);
  EXPECT_TRUE(log_->Contains("SDKContext init successfully"));
  EXPECT_TRUE(log_->Contains("Configuration with default value"));
  // The substring "secret-token" matches both configured tokens, so no log line may carry either
  // token. Released content must not appear either.
  for (const auto& line : log_->Lines()) {
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("k: 2"), std::string::npos) << "content must not be logged: " << line;
  }
  (*api)->SDKContext()->Destroy();
  (*group_api)->SDKContext()->Destroy();
  // The object can still be asked whether it is destroyed after Destroy has run.
  EXPECT_TRUE((*api)->SDKContext()->IsDestroyed());
}

TEST_F(ContextTest, AConfigurationThatFailsItsChecksCreatesNothing) {
  auto config = AgentConfiguration();
  // An empty discovery address list must fail the configuration check.
  config->GetGlobal().GetServerConnector().SetAddresses({});
  // The log is cleared so the plugin check below sees only lines from this attempt: a refused
  // configuration must initialise no plugin.
  log_->Clear();
  auto api = NewConfigAPIByConfig(config);
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(api.error()->ErrorCode(), ErrCodeAPIInvalidConfig);
  EXPECT_EQ(api.error()->Detail(), "fail to verify input config");
  EXPECT_FALSE(log_->Contains("Initialized plugin type"));
}

// Two contexts built from equal configurations must get distinct plugin instances and distinct
// engines. A CLIENT_IP label set by the user is replaced, while other user labels stay.
TEST_F(ContextTest, ContextsKeepTheirOwnPluginsAndTheUserCannotFakeTheClientIp) {
  auto first_config = AgentConfiguration();
  first_config->GetGlobal().GetClient().SetLabels({{"CLIENT_IP", "6.6.6.6"}, {"team", "ops"}});
  auto first = NewConfigAPIByConfig(first_config);
  auto second = NewConfigAPIByConfig(AgentConfiguration());
  ASSERT_TRUE(first.ok() && second.ok());
  // The plugin is looked up by type and the name "corvane", and the two results are compared as
  // pointers.
  auto a = Internals(*(*first)->SDKContext()).GetPlugins().GetPlugin(TypeConfigConnector, "corvane");
  auto b = Internals(*(*second)->SDKContext()).GetPlugins().GetPlugin(TypeConfigConnector, "corvane");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
  EXPECT_NE(&Internals(*(*first)->SDKContext()).GetEngine(), &Internals(*(*second)->SDKContext()).GetEngine());

  const auto labels = (*first)->SDKContext()->GetConfig().GetGlobal().GetClient().GetLabels();
  EXPECT_NE(labels.at("CLIENT_IP"), "6.6.6.6");
  EXPECT_EQ(labels.at("team"), "ops");
  EXPECT_EQ(labels.at("CLIENT_VERSION"), kClientVersion);
  EXPECT_EQ(labels.at("CLIENT_LANGUAGE"), kClientName);
  (*first)->SDKContext()->Destroy();
  (*second)->SDKContext()->Destroy();
}

// With HOSTNAME set and neither POD_NAME nor CONTAINER_NAME, the UID is the host name, a dash and
// the process id (host "h" and pid 1234 give "h-1234"). With both POD_NAME and CONTAINER_NAME set,
// the UID is the container name. The variables are unset at the end so later tests start without
// them.
TEST_F(ContextTest, TheHostNameNamesTheContextWithoutAPodName) {
  ::setenv("HOSTNAME", "h", 1);
  ::unsetenv("CONTAINER_NAME");
  ::unsetenv("POD_NAME");
  auto api = NewConfigAPIByConfig(AgentConfiguration());
  ASSERT_TRUE(api.ok());
  auto token = Internals(*(*api)->SDKContext()).GetValueContext().GetToken();
  EXPECT_EQ(token->UID, "h-" + std::to_string(::getpid()));
  (*api)->SDKContext()->Destroy();

  ::setenv("POD_NAME", "pod-b", 1);
  ::setenv("CONTAINER_NAME", "container-a", 1);
  auto named = NewConfigAPIByConfig(AgentConfiguration());
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(Internals(*(*named)->SDKContext()).GetValueContext().GetToken()->UID, "container-a");
  (*named)->SDKContext()->Destroy();
  ::unsetenv("POD_NAME");
  ::unsetenv("CONTAINER_NAME");
}

TEST_F(ContextTest, ContextsLeaveNoThreadOrDescriptorBehind) {
  // One round first, so that process-wide helpers (clock, gRPC) exist before counting.
  {
    auto api = NewConfigAPIByConfig(AgentConfiguration());
    ASSERT_TRUE(api.ok());
    (*api)->SDKContext()->Destroy();
  }
  // The baseline is taken after the warm-up round, so helpers created once per process do not
  // count as leaks.
  const int threads_before = CountOwnThreads();
  const std::string names_before = ThreadNames();
  const int fds_before = CountEntries("/proc/self/fd");
  // Fifty contexts are created, each subscribes a file and each is destroyed. Any thread or
  // descriptor a context leaves behind would add up well past the slack of two allowed below.
  for (int i = 0; i < 50; ++i) {
    auto api = NewConfigAPIByConfig(AgentConfiguration());
    ASSERT_TRUE(api.ok());
    ASSERT_TRUE((*api)
                    ->FetchConfigFile(
                        {.Namespace = "ns", .FileGroup = "g", .FileName = "f", .Subscribe = true, .Mode = AgentMode})
                    .ok());
    (*api)->SDKContext()->Destroy();
  }
  // gRPC retires its own pollers lazily; give it time rather than luck.
  EXPECT_TRUE(testing::WaitFor([&] { return CountOwnThreads() <= threads_before + 2; }))
      << CountOwnThreads() << " threads, " << threads_before << " before (" << names_before
      << "), now: " << ThreadNames();
  // Descriptors are counted by listing /proc/self/fd, so this check is specific to Linux.
  EXPECT_TRUE(testing::WaitFor([&] { return CountEntries("/proc/self/fd") <= fds_before + 2; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << fds_before << " before";
  // The shared channels close once idle: no connection to the centre outlives its users for long.
  EXPECT_TRUE(testing::WaitFor([] { return plugincommon::ChannelPool::Process().OpenChannels() == 0; }));
}

// A file whose last listener is taken back leaves the long poll: later watch
// requests name only the files still listened to, and its callback hears no
// more changes. Subscribed again, it is fetched afresh and watched again.
TEST_F(ContextTest, AFileWithoutListenersLeavesTheLongPoll) {
  centre_.SetWatchHold(milliseconds(100));
  centre_.Release(testing::FakeConfigCentre::File("ns", "app", "a.yaml", "k: 1", 1));
  centre_.Release(testing::FakeConfigCentre::File("ns", "app", "b.yaml", "k: 1", 1));
  auto api = NewConfigAPIByConfig(AgentConfiguration());
  ASSERT_TRUE(api.ok()) << api.error()->Error();
  // On failure the helper records the error and returns null, so the ASSERT below stops the test.
  auto fetch = [&](const std::string& name) {
    auto file = (*api)->FetchConfigFile(
        {.Namespace = "ns", .FileGroup = "app", .FileName = name, .Subscribe = true, .Mode = AgentMode});
    EXPECT_TRUE(file.ok());
    return file.ok() ? *file : nullptr;
  };
  auto a = fetch("a.yaml");
  auto b = fetch("b.yaml");
  ASSERT_TRUE(a && b);
  std::atomic<int> a_events{0};
  // File a gets two removable listeners with distinct ids. File b keeps a plain listener, so it
  // stays in the long poll for the whole test.
  const ConfigFileListenerId first = a->AddRemovableChangeListener([&](const ConfigFileChangeEvent&) { ++a_events; });
  const ConfigFileListenerId second = a->AddRemovableChangeListener([&](const ConfigFileChangeEvent&) { ++a_events; });
  b->AddChangeListener([](const ConfigFileChangeEvent&) {});
  EXPECT_NE(first, second);

  // The names of the files the latest watch request asks about.
  auto last_watch = [&] {
    std::set<std::string> names;
    auto calls = centre_.Calls("WatchConfigFiles");
    if (calls.empty()) return names;
    for (const auto& file : calls.back().RequestAs<v1::ClientWatchConfigFileRequest>().watch_files()) {
      names.insert(file.file_name().value());
    }
    return names;
  };
  const std::set<std::string> both{"a.yaml", "b.yaml"}, only_b{"b.yaml"};
  ASSERT_TRUE(testing::WaitFor([&] { return last_watch() == both; }));

  // Removing one of a's two listeners leaves a subscribed. Removing the same id again fails, and
  // id 0 matches no listener.
  EXPECT_TRUE(a->RemoveChangeListener(first));
  EXPECT_FALSE(a->RemoveChangeListener(first)) << "an id is taken back once";
  EXPECT_FALSE(a->RemoveChangeListener(0));
  // The recorded calls are cleared, then two new watch requests are awaited. The first may already
  // have been under way at the removal, so at least the second was built after it.
  centre_.ClearCalls();
  ASSERT_TRUE(testing::WaitFor([&] { return centre_.Calls("WatchConfigFiles").size() >= 2; }));
  EXPECT_EQ(last_watch(), both) << "a file that still has a listener left the long poll";

  // With its last listener removed, a.yaml must drop out of later watch requests.
  EXPECT_TRUE(a->RemoveChangeListener(second));
  ASSERT_TRUE(testing::WaitFor([&] { return last_watch() == only_b; }))
      << "the long poll still names a file nobody listens to";
  EXPECT_TRUE(log_->Contains("[Config] remove long polling config file."));
  // A change to a.yaml is released after it left the long poll. Two full watch rounds later its
  // callbacks must still have heard nothing.
  centre_.Release(testing::FakeConfigCentre::File("ns", "app", "a.yaml", "k: 2", 2));
  centre_.ClearCalls();
  ASSERT_TRUE(testing::WaitFor([&] { return centre_.Calls("WatchConfigFiles").size() >= 2; }));
  EXPECT_EQ(a_events.load(), 0) << "a removed listener heard a change";
  EXPECT_EQ(last_watch(), only_b);

  // Subscribing again yields a new object that already holds the content released while the file
  // was unwatched, and a.yaml returns to the watch requests.
  auto again = fetch("a.yaml");
  ASSERT_TRUE(again);
  EXPECT_NE(again, a) << "subscribed again, the file is fetched afresh";
  EXPECT_EQ(again->GetContent(), "k: 2");
  ASSERT_TRUE(testing::WaitFor([&] { return last_watch() == both; }));
  // This listener is removed only after Destroy, to show that removal still works on an object
  // that outlives its context.
  const ConfigFileListenerId late = again->AddRemovableChangeListener([](const ConfigFileChangeEvent&) {});
  (*api)->SDKContext()->Destroy();
  // The object outlives its context; its last listener taken back then touches nothing of it.
  EXPECT_TRUE(again->RemoveChangeListener(late));
}

// A group whose last listener is taken back is no longer listed; the other
// groups of the context go on, and asked for again the group is listed afresh.
TEST_F(ContextTest, AGroupWithoutListenersIsNoLongerListed) {
  centre_.Release(testing::FakeConfigCentre::File("ns", "app", "a.yaml", "k: 1", 1));
  centre_.Release(testing::FakeConfigCentre::File("ns", "web", "b.yaml", "k: 1", 1));
  auto api = NewConfigGroupAPIByConfig(AgentConfiguration());
  ASSERT_TRUE(api.ok()) << api.error()->Error();
  auto fetch = [&](const std::string& name) {
    auto group = (*api)->FetchConfigGroup({.Namespace = "ns", .FileGroup = name, .Subscribe = true, .Mode = AgentMode});
    EXPECT_TRUE(group.ok());
    return group.ok() ? *group : nullptr;
  };
  auto app = fetch("app");
  auto web = fetch("web");
  ASSERT_TRUE(app && web);
  const ConfigFileListenerId id = app->AddRemovableChangeListener([](const ConfigGroupChangeEvent&) {});
  web->AddChangeListener([](const ConfigGroupChangeEvent&) {});
  // Counts the recorded GetConfigFileMetadataList requests that name this group.
  auto listed = [&](const std::string& name) {
    int count = 0;
    for (const auto& call : centre_.Calls("GetConfigFileMetadataList")) {
      count += call.RequestAs<v1::ConfigFileGroupRequest>().config_file_group().name().value() == name ? 1 : 0;
    }
    return count;
  };
  // Waiting for two listings of each group shows that both are being listed repeatedly before the
  // removal.
  ASSERT_TRUE(testing::WaitFor([&] { return listed("app") >= 2 && listed("web") >= 2; }));

  EXPECT_TRUE(app->RemoveChangeListener(id));
  EXPECT_FALSE(app->RemoveChangeListener(id));
  // Dropped before the next pass; a pass under way at the removal may still list it once.
  ASSERT_TRUE(testing::WaitFor([&] { return log_->Contains("[Config][Group] stop listing group ns@app"); }));
  // Clearing after the stop message means every request counted from here on was built after app
  // was dropped. Three listings of web show that passes continue and that app appears in none of
  // them.
  centre_.ClearCalls();
  ASSERT_TRUE(testing::WaitFor([&] { return listed("web") >= 3; }));
  EXPECT_EQ(listed("app"), 0) << "a group nobody listens to is still listed";

  // Asked for again, the group is a new object and its files are found.
  auto again = fetch("app");
  ASSERT_TRUE(again);
  EXPECT_NE(again, app) << "asked for again, the group is listed afresh";
  EXPECT_TRUE(again->GetFiles().Found);
  (*api)->SDKContext()->Destroy();
}

// Destroy waits for a change callback that is running, and nothing of the
// context runs after it has returned.
TEST_F(ContextTest, DestroyWaitsForARunningCallbackAndNothingRunsAfterIt) {
  centre_.Release(testing::FakeConfigCentre::File("ns", "app", "a.yaml", "k: 1", 1));
  auto api = NewConfigAPIByConfig(AgentConfiguration());
  ASSERT_TRUE(api.ok()) << api.error()->Error();
  auto file = (*api)->FetchConfigFile(
      {.Namespace = "ns", .FileGroup = "app", .FileName = "a.yaml", .Subscribe = true, .Mode = AgentMode});
  ASSERT_TRUE(file.ok()) << file.error()->Error();
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  (*file)->AddChangeListener([&](const ConfigFileChangeEvent&) {
    // Counts entries into the callback, then blocks until the test sets `release`.
    ++entered;
    while (!release) std::this_thread::sleep_for(milliseconds(1));
    finished = true;
  });
  centre_.Release(testing::FakeConfigCentre::File("ns", "app", "a.yaml", "k: 2", 2));
  // Destroy starts only once the callback is running.
  ASSERT_TRUE(testing::WaitFor([&] { return entered.load() == 1; }));

  std::atomic<bool> destroyed{false};
  // Destroy runs on its own thread, since it is expected to block until the callback returns.
  std::thread destroyer([&] {
    (*api)->SDKContext()->Destroy();
    destroyed = true;
  });
  // WaitFor coming back false after 100 ms means Destroy was still blocked on the running
  // callback.
  EXPECT_FALSE(testing::WaitFor([&] { return destroyed.load(); }, milliseconds(100)))
      << "Destroy returned while a callback of the context was running";
  release = true;
  destroyer.join();
  // `finished` is set before the callback returns, and Destroy returned after it, so the flag must
  // be true once the destroyer thread is joined.
  EXPECT_TRUE(finished);

  // A release after Destroy must start no callback; `entered` stays at 1 after a 100 ms wait.
  centre_.Release(testing::FakeConfigCentre::File("ns", "app", "a.yaml", "k: 3", 3));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(entered.load(), 1) << "a callback ran after Destroy";
}

// A context may lose its last owner inside one of its own callbacks (a file
// listener on the long-polling task, a group listener on the synchronisation
// task): it then ends there, without waiting for itself.
TEST_F(ContextTest, ALastOwnerReleasedInsideAContextCallbackEndsItCleanly) {
  centre_.Release(testing::FakeConfigCentre::File("ns", "app", "a.yaml", "k: 1", 1));
  auto api = NewConfigAPIByConfig(AgentConfiguration());
  ASSERT_TRUE(api.ok()) << api.error()->Error();
  auto group_api = NewConfigGroupAPIByConfig(AgentConfiguration());
  ASSERT_TRUE(group_api.ok()) << group_api.error()->Error();
  // The unique_ptrs move into shared_ptrs so the callbacks below can drop the last owner. The
  // weak_ptrs show afterwards whether each context really ended.
  std::shared_ptr<ConfigAPI> file_owner = std::move(*api);
  std::shared_ptr<ConfigGroupAPI> group_owner = std::move(*group_api);
  std::weak_ptr<SDKContext> file_context = file_owner->SDKContext();
  std::weak_ptr<SDKContext> group_context = group_owner->SDKContext();

  auto file = file_owner->FetchConfigFile(
      {.Namespace = "ns", .FileGroup = "app", .FileName = "a.yaml", .Subscribe = true, .Mode = AgentMode});
  ASSERT_TRUE(file.ok()) << file.error()->Error();
  auto group =
      group_owner->FetchConfigGroup({.Namespace = "ns", .FileGroup = "app", .Subscribe = true, .Mode = AgentMode});
  ASSERT_TRUE(group.ok()) << group.error()->Error();
  std::atomic<int> released{0};
  (*file)->AddChangeListener([&](const ConfigFileChangeEvent&) {
    // Only the first call drops the owner and counts it, so `released` reaches 2 only after both
    // kinds of callback have run.
    if (file_owner) {
      file_owner.reset();
      ++released;
    }
  });
  (*group)->AddChangeListener([&](const ConfigGroupChangeEvent&) {
    if (group_owner) {
      group_owner.reset();
      ++released;
    }
  });

  // A single new release of a.yaml reaches both the file listener and the listener of group app,
  // which holds that file.
  centre_.Release(testing::FakeConfigCentre::File("ns", "app", "a.yaml", "k: 2", 2));
  ASSERT_TRUE(testing::WaitFor([&] { return released.load() == 2; }));
  // Both contexts must be freed after losing their last owner inside their own callbacks.
  EXPECT_TRUE(testing::WaitFor([&] { return file_context.expired() && group_context.expired(); }));
}

// After an outage long enough for the group's retry pause to grow to seconds,
// the group is listed again as soon as the centre is back, not when that pause ends.
TEST_F(ContextTest, AGroupIsListedAgainSoonAfterTheCentreReturnsWhateverItsRetryPause) {
  centre_.Release(testing::FakeConfigCentre::File("ns", "app", "a.yaml", "k: 1", 1));
  ClientTimings timings = ShortTimings();
  // A 400 ms retry unit makes the group's pause reach 3.2 s within a few failures. The 50 ms probe
  // interval is how often the return of the centre can be noticed.
  timings.config_flow.retry_delay_unit = milliseconds(400);
  timings.centre_probe_interval = milliseconds(50);
  auto context = InitContextWithTimings(AgentConfiguration(), timings);
  ASSERT_TRUE(context.ok()) << context.error()->Error();
  ConfigGroupAPI api(std::move(context).value());
  auto group = api.FetchConfigGroup({.Namespace = "ns", .FileGroup = "app", .Subscribe = true, .Mode = AgentMode});
  ASSERT_TRUE(group.ok()) << group.error()->Error();
  std::atomic<bool> listed_b{false};
  (*group)->AddChangeListener([&](const ConfigGroupChangeEvent& event) {
    // The flag turns true once b.yaml appears in a group event and stays true after that.
    for (const auto& file : event.After) listed_b = listed_b || file->FileName == "b.yaml";
  });

  centre_.Stop();
  // Pauses of 0.4, 0.8 and 1.6 s, then 3.2 s: the one in force at the return lasts seconds.
  ASSERT_TRUE(testing::WaitFor([&] { return log_->Count("[Config][Group] failed to pull.") >= 4; }));
  ASSERT_TRUE(centre_.Restart());
  // The time is taken once the centre is back, so the limit below measures only the recovery.
  const auto back = std::chrono::steady_clock::now();
  centre_.Release(testing::FakeConfigCentre::File("ns", "app", "b.yaml", "k: 2", 2));
  ASSERT_TRUE(testing::WaitFor([&] { return listed_b.load(); }));
  // 1.5 s is under the 3.2 s pause that was in force, so passing needs a listing soon after the
  // centre's return rather than at the end of the pause.
  EXPECT_LT(std::chrono::steady_clock::now() - back, milliseconds(1500));
  api.SDKContext()->Destroy();
}

// A log directory that cannot be made (its path is a regular file) stops the context.
TEST_F(ContextTest, ALogDirectoryThatCannotBeMadeStopsTheContext) {
  testing::TempDir dir;
  testing::WriteFile(dir / "not-a-dir", "x");
  // Configuring the network logger with a path below a regular file succeeds; the failure shows
  // only when a context is initialised.
  ASSERT_TRUE(log::ConfigNetworkLogger(std::string(log::ZapLogPluginName),
                                       log::CreateDefaultLoggerOptions(dir / "not-a-dir/network.log", log::InfoLog))
                  .ok());
  auto api = NewConfigAPIByConfig(AgentConfiguration());
  // The default network logger is restored before the result is checked, so a failing assertion
  // does not leave the broken logger in place for later tests.
  ASSERT_TRUE(log::ConfigDefaultNetworkLogger(std::string(log::ZapLogPluginName)).ok());
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(api.error()->ErrorCode(), ErrCodeAPIInvalidConfig);
  EXPECT_EQ(api.error()->Detail(), "logger init error");

  // A switched-off logger is not checked.
  ASSERT_TRUE(log::ConfigNetworkLogger(std::string(log::ZapLogPluginName),
                                       log::CreateDefaultLoggerOptions(dir / "not-a-dir/network.log", log::NoneLog))
                  .ok());
  // With the same path but the NoneLog level, the directory is not checked and the context starts.
  auto quiet = NewConfigAPIByConfig(AgentConfiguration());
  ASSERT_TRUE(log::ConfigDefaultNetworkLogger(std::string(log::ZapLogPluginName)).ok());
  ASSERT_TRUE(quiet.ok()) << quiet.error()->Error();
  (*quiet)->SDKContext()->Destroy();
}

}  // namespace
}  // namespace corvane
