// The agent object and its mirrors against a configuration centre in memory:
// no centre process, no client library, real files in a scratch tree.
#include "agent/app/agent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "agent/command/background.h"
#include "agent/command/command.h"
#include "agent/logger/logger.h"
#include "agent/persistence/paths.h"
#include "agent/persistence/snapshot.h"
#include "agent/subscribe/file_mirrors.h"
#include "agent/subscribe/group_mirrors.h"
#include "fake_config_source.h"
#include "support/devcentre_process.h"
#include "support/test_support.h"

namespace corvane::agent {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ReadFile;
using corvane::testing::WaitFor;
using model::FileKey;
using model::GroupKey;
using testing::FakeCentre;

const FileKey kA{"ns", "app", "a.txt"};
const FileKey kB{"ns", "app", "b.txt"};
const FileKey kC{"ns", "web", "c.txt"};
const FileKey kD{"ns", "web", "d.txt"};

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() + "/work/run");
    log_ = root_ / "agent.log";
    logger_ = std::make_unique<logger::Logger>(
        logger::NewConfig("", {[](logger::Config& c) { c.LogPrintTag = false; }}), log_);
    out_ = root_ / "out";
  }
  void TearDown() override {
    agent_.reset();  // waits for the post commands it started, and for the ends of those it killed
  }

  model::AgentConfig Settings(std::vector<std::string> files, std::vector<std::string> groups,
                              std::string address = "127.0.0.1:8093") {
    model::AgentConfig settings;
    settings.ConfigAddresses = {address};
    settings.DiscoverAddresses = {"127.0.0.1:8091"};
    settings.ConfigFiles = std::move(files);
    settings.ConfigGroups = std::move(groups);
    settings.DataDir = data_dir_;
    return settings;
  }

  app::Agent& StartAgent(const model::AgentConfig& settings) {
    app::AgentOptions options;
    options.retry = {.initial = std::chrono::milliseconds(10), .multiplier = 2.0, .max = std::chrono::milliseconds(50)};
    options.notify_service_manager = false;
    options.start_retry = options.retry;
    options.start_source = [this](const model::AgentConfig& s,
                                  app::Mode mode) -> SDKResult<std::unique_ptr<subscribe::ConfigSource>> {
      if (failing_starts_[mode] > 0) {
        --failing_starts_[mode];
        return Fail(start_error_);
      }
      modes_.push_back(mode);
      return SDKResult<std::unique_ptr<subscribe::ConfigSource>>(centre_.NewSource(s));
    };
    options.on_stopped = [this](std::string_view part) { stopped_.emplace_back(part); };
    options.endpoint = endpoint_;
    options.post_command_grace = std::chrono::milliseconds(200);
    agent_ = std::make_unique<app::Agent>(*logger_, settings, std::move(options));
    agent_->Start();
    return *agent_;
  }

  std::string Out(const FileKey& key) const { return out_ + "/" + key.FileName; }
  bool Holds(const FileKey& key, const std::string& content) const {
    return WaitFor([&] { return ReadFile(Out(key)) == content; }, std::chrono::seconds(20));
  }
  std::string Log() const { return ReadFile(log_); }
  // Lets every queued write of the mirrors run.
  void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

  corvane::testing::TempDir root_;
  std::string data_dir_ = root_ / "work/.corvane/";  // as the default beside a working directory <root>/work/run
  std::string log_, out_;
  FakeCentre centre_;
  std::vector<app::Mode> modes_;
  std::map<app::Mode, int> failing_starts_;  // starts of a mode that fail before one succeeds
  SDKErrorPtr start_error_ =
      NewSDKError(ErrCodeAPIInvalidConfig, NewSDKError(ErrCodeDiskError, nullptr, "mkdir ./corvane/backup: read-only"),
                  "fail to init cachePersistHandler");
  std::vector<std::string> stopped_;
  std::optional<observe::EndpointOptions> endpoint_;  // no metrics endpoint unless a test sets it
  std::unique_ptr<logger::Logger> logger_;            // outlives the agent and its commands
  std::unique_ptr<app::Agent> agent_;
};

// A loopback port some other listener holds while this lives.
class HeldLoopbackPort {
 public:
  HeldLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(where);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&where), size) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(where.sin_port));
  }
  ~HeldLoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;
  // Empty when no port could be held.
  const std::string& address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

// A metrics address another listener holds: one WARN naming it, and the files
// are mirrored all the same.
TEST_F(AgentTest, AMetricsAddressInUseIsWarnedOnceAndMirroringGoesOn) {
  const HeldLoopbackPort taken;
  ASSERT_FALSE(taken.address().empty());
  const std::string& address = taken.address();

  centre_.Publish(kA, "a\n", out_);
  auto settings = Settings({"ns#app#a.txt"}, {});
  settings.MetricsAddress = address;
  endpoint_ = observe::EndpointOptions{};
  auto& agent = StartAgent(settings);
  EXPECT_TRUE(Holds(kA, "a\n"));
  EXPECT_TRUE(agent.health_log().Failing(HealthState::kMetricsListenerDown));
  const std::string log = Log();
  const std::string warning = "metrics listener down, metrics are not served: cannot listen on " + address;
  const auto at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "warned twice";
  EXPECT_NE(log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at) - 1).find("\tWARN\t"), std::string::npos);
}

// The answer's status on `address`, or -1 when nothing answers there.
int HttpStatus(const std::string& address, const std::string& path) {
  httplib::Client client("http://" + address);
  client.set_connection_timeout(std::chrono::seconds(5));
  auto answer = client.Get(path);
  return answer ? answer->status : -1;
}

// A reload moves /metrics at once, and the client contexts report the new
// port; an address that cannot be taken leaves it where it is; "none" ends it.
TEST_F(AgentTest, AReloadMovesTheMetricsAddressAtOnce) {
  centre_.Publish(kA, "a\n", out_);
  auto settings = Settings({"ns#app#a.txt"}, {});
  settings.MetricsAddress = "127.0.0.1:0";
  endpoint_ = observe::EndpointOptions{};
  app::Agent& agent = StartAgent(settings);
  ASSERT_TRUE(Holds(kA, "a\n"));
  const std::string first = agent.metrics_address();
  ASSERT_EQ(HttpStatus(first, "/metrics"), 200);

  settings.MetricsAddress = "127.0.0.1:" + std::to_string(corvane::testing::FreeLoopbackPort());
  ASSERT_TRUE(agent.Apply(settings));
  EXPECT_EQ(agent.metrics_address(), settings.MetricsAddress);
  EXPECT_EQ(HttpStatus(settings.MetricsAddress, "/metrics"), 200);
  EXPECT_EQ(HttpStatus(first, "/metrics"), -1) << "the old listener is still up";
  for (const auto& client : centre_.LiveSettings()) EXPECT_EQ(client.MetricsAddress, settings.MetricsAddress);

  const std::string held = settings.MetricsAddress;
  {
    const HeldLoopbackPort taken;
    ASSERT_FALSE(taken.address().empty());
    settings.MetricsAddress = taken.address();
    ASSERT_TRUE(agent.Apply(settings));
    EXPECT_EQ(agent.metrics_address(), held);
    EXPECT_EQ(HttpStatus(held, "/healthz"), 200);
    EXPECT_FALSE(agent.health_log().Failing(HealthState::kMetricsListenerDown));
    EXPECT_NE(
        Log().find("metrics, health and status stay on " + held + ": cannot listen on " + settings.MetricsAddress),
        std::string::npos)
        << Log();
  }

  settings.MetricsAddress = model::kMetricsOff;
  ASSERT_TRUE(agent.Apply(settings));
  EXPECT_EQ(agent.metrics_address(), "");
  EXPECT_EQ(HttpStatus(held, "/metrics"), -1);
  // Files go on being mirrored through it all.
  centre_.Publish(kA, "a2\n", out_);
  EXPECT_TRUE(Holds(kA, "a2\n"));
}

// Each agent writes to the log it was given, down to its writes and
// snapshots: two agents in one process keep their lines apart.
TEST_F(AgentTest, TwoAgentsInOneProcessLogToTheirOwnLogs) {
  centre_.Publish(kA, "a\n", out_);
  centre_.Publish(kC, "c\n", out_);
  StartAgent(Settings({"ns#app#a.txt"}, {}));
  const std::string other_path = root_ / "other.log";
  logger::Logger other_log(logger::NewConfig("", {[](logger::Config& c) { c.LogPrintTag = false; }}), other_path);
  {
    app::AgentOptions options;
    options.notify_service_manager = false;
    options.start_source = [this](const model::AgentConfig& s,
                                  app::Mode) -> SDKResult<std::unique_ptr<subscribe::ConfigSource>> {
      return SDKResult<std::unique_ptr<subscribe::ConfigSource>>(centre_.NewSource(s));
    };
    app::Agent other(other_log, Settings({}, {"ns#web"}), std::move(options));
    other.Start();
    EXPECT_TRUE(Holds(kA, "a\n"));
    EXPECT_TRUE(Holds(kC, "c\n"));
  }
  const std::string mine = Log();
  const std::string theirs = ReadFile(other_path);
  EXPECT_NE(mine.find("output file content start, fileName: a.txt"), std::string::npos) << mine;
  EXPECT_EQ(mine.find("c.txt"), std::string::npos) << mine;
  EXPECT_NE(theirs.find("output file content start, fileName: c.txt"), std::string::npos) << theirs;
  EXPECT_NE(theirs.find("create snapshot success"), std::string::npos) << theirs;
  EXPECT_EQ(theirs.find("a.txt"), std::string::npos) << theirs;
}

TEST_F(AgentTest, MirrorsFilesAndGroupsOnOneClientPerMode) {
  centre_.Publish(kA, "a\n", out_);
  centre_.Publish(kB, "b\n", out_);
  centre_.Publish(kC, "c\n", out_);
  centre_.Publish(kD, "d\n", out_);
  StartAgent(Settings({"ns#app#a.txt", "ns#app#b.txt"}, {"ns#web", "ns#other"}));
  EXPECT_TRUE(Holds(kA, "a\n"));
  EXPECT_TRUE(Holds(kB, "b\n"));
  EXPECT_TRUE(Holds(kC, "c\n"));
  EXPECT_TRUE(Holds(kD, "d\n"));
  // Two files and two groups: one client context for each mode, not one per group.
  EXPECT_EQ(modes_, (std::vector{app::Mode::kFiles, app::Mode::kGroups}));

  centre_.Publish(kA, "a2\n", out_);
  EXPECT_TRUE(Holds(kA, "a2\n"));
  centre_.Unpublish(kD);  // leaves the group
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(Out(kD)); }));
  centre_.Unpublish(kB);  // a delete event
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(Out(kB)); }));
}

TEST_F(AgentTest, ApplyAddsRemovesAndRelistsFiles) {
  centre_.Publish(kA, "a\n", out_);
  centre_.Publish(kB, "b\n", out_);
  app::Agent& agent = StartAgent(Settings({"ns#app#a.txt"}, {}));
  ASSERT_TRUE(Holds(kA, "a\n"));
  EXPECT_FALSE(fs::exists(Out(kB)));

  // b added, a removed: a stays on disk and no longer follows its releases.
  EXPECT_EQ(centre_.Listeners(kA), 1u);
  ASSERT_TRUE(agent.Apply(Settings({"ns#app#b.txt"}, {})));
  EXPECT_TRUE(Holds(kB, "b\n"));
  EXPECT_NE(Log().find("file ns#app#a.txt is no longer listed"), std::string::npos);
  // Its listener is taken back, so the client no longer watches it.
  EXPECT_EQ(centre_.Listeners(kA), 0u);
  EXPECT_EQ(centre_.Subscribed(kA), 0);
  centre_.Publish(kA, "a2\n", out_);
  centre_.Publish(kB, "b2\n", out_);
  EXPECT_TRUE(Holds(kB, "b2\n"));
  Settle();
  EXPECT_EQ(ReadFile(Out(kA)), "a\n");

  // Listed again: brought to the release published meanwhile at once, not at its next one.
  const ino_t b_before = Inode(Out(kB));
  ASSERT_TRUE(agent.Apply(Settings({"ns#app#a.txt", "ns#app#b.txt"}, {})));
  EXPECT_TRUE(Holds(kA, "a2\n"));
  Settle();
  EXPECT_EQ(Inode(Out(kB)), b_before) << "an unchanged, still listed file was rewritten";
  // The relisted file follows its changes again, through one listener.
  EXPECT_EQ(centre_.Listeners(kA), 1u);
  centre_.Publish(kA, "a3\n", out_);
  EXPECT_TRUE(Holds(kA, "a3\n"));
  EXPECT_EQ(centre_.started(), 2) << "a change of lists started another client context";
}

TEST_F(AgentTest, RelistedUnchangedFileIsNotRewritten) {
  centre_.Publish(kA, "a\n", out_);
  centre_.Publish(kB, "b\n", out_);
  app::Agent& agent = StartAgent(Settings({"ns#app#a.txt", "ns#app#b.txt"}, {}));
  ASSERT_TRUE(Holds(kA, "a\n"));
  ASSERT_TRUE(Holds(kB, "b\n"));
  const ino_t before = Inode(Out(kA));
  ASSERT_TRUE(agent.Apply(Settings({"ns#app#b.txt"}, {})));
  ASSERT_TRUE(agent.Apply(Settings({"ns#app#a.txt", "ns#app#b.txt"}, {})));
  Settle();
  EXPECT_EQ(Inode(Out(kA)), before);
  EXPECT_NE(Log().find("config file ns#app#a.txt is unchanged on disk, not rewritten"), std::string::npos);
}

TEST_F(AgentTest, ApplyAddsAndRemovesGroups) {
  centre_.Publish(kA, "a\n", out_);
  centre_.Publish(kC, "c\n", out_);
  app::Agent& agent = StartAgent(Settings({}, {"ns#app"}));
  ASSERT_TRUE(Holds(kA, "a\n"));
  EXPECT_EQ(centre_.Listed(kA.Of()), 1);
  ASSERT_TRUE(agent.Apply(Settings({}, {"ns#web"})));
  EXPECT_TRUE(Holds(kC, "c\n"));
  EXPECT_NE(Log().find("group ns#app is no longer listed"), std::string::npos);
  EXPECT_EQ(centre_.Listed(kA.Of()), 0) << "the client still lists a group nobody follows";
  centre_.Publish(kA, "a2\n", out_);
  centre_.Unpublish(kA);
  Settle();
  EXPECT_EQ(ReadFile(Out(kA)), "a\n") << "a removed group still followed its changes";
  // Each mode kept its one context across the change of groups.
  EXPECT_EQ(modes_, (std::vector{app::Mode::kFiles, app::Mode::kGroups}));
  EXPECT_EQ(centre_.live(), 2);
}

TEST_F(AgentTest, ListedFileInsideListedGroupIsMirroredOnceByTheGroup) {
  centre_.Publish(kA, "a\n", out_, "echo run >> " + root_.path() + "/runs");
  app::Agent& agent = StartAgent(Settings({"ns#app#a.txt"}, {"ns#app"}));
  ASSERT_TRUE(Holds(kA, "a\n"));
  EXPECT_EQ(centre_.Subscribed(kA), 0) << "the file mode followed a file its group mirrors";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(root_ / "runs") == "run\n"; }));
  const std::string warning = "listed files also inside a listed group are mirrored by their group only: ns#app#a.txt";
  EXPECT_NE(Log().find(warning), std::string::npos);

  ASSERT_TRUE(agent.Apply(Settings({"ns#app#a.txt"}, {"ns#app"})));
  const std::string log = Log();
  EXPECT_NE(log.find(warning, log.find(warning) + 1), std::string::npos) << "no warning at reload";
  Settle();
  EXPECT_EQ(ReadFile(root_ / "runs"), "run\n") << "the post command ran twice";

  // Without the group, the file is the file mode's again.
  ASSERT_TRUE(agent.Apply(Settings({"ns#app#a.txt"}, {})));
  centre_.Publish(kA, "a2\n", out_);
  EXPECT_TRUE(Holds(kA, "a2\n"));
}

TEST_F(AgentTest, FailedWriteIsRetriedUntilItLands) {
  // The target's directory is blocked by a plain file: writes fail until it goes.
  fs::create_directories(root_.path());
  std::ofstream(out_) << "in the way";
  centre_.Publish(kA, "a\n", out_);
  centre_.Publish(kC, "c\n", out_);
  StartAgent(Settings({"ns#app#a.txt"}, {"ns#web"}));
  EXPECT_TRUE(WaitFor([&] { return Log().find("write of ns#app#a.txt failed; trying again") != std::string::npos; }));
  EXPECT_TRUE(WaitFor([&] { return Log().find("group ns#web: not every file landed") != std::string::npos; }));
  fs::remove(out_);
  EXPECT_TRUE(Holds(kA, "a\n"));
  EXPECT_TRUE(Holds(kC, "c\n"));
}

TEST_F(AgentTest, FailedFetchIsLoggedAndOtherFilesGoOn) {
  centre_.Publish(kA, "a\n", out_);
  centre_.Publish(kB, "b\n", out_);
  centre_.FailFetches(kA, true);
  app::Agent& agent = StartAgent(Settings({"ns#app#a.txt", "ns#app#b.txt"}, {}));
  EXPECT_TRUE(Holds(kB, "b\n"));
  EXPECT_NE(Log().find("fail to get config, group: app, fileName a.txt"), std::string::npos);
  // A reload that lists it again tries it again.
  centre_.FailFetches(kA, false);
  ASSERT_TRUE(agent.Apply(Settings({"ns#app#a.txt", "ns#app#b.txt"}, {})));
  EXPECT_TRUE(Holds(kA, "a\n"));
}

// Every listed file has one record saying where it stands and why, kept by the
// mirrors of both modes, its check and its post command.
TEST_F(AgentTest, FileRecordsTellWhereEachFileStands) {
  const FileKey refused{"ns", "app", "e.txt"};
  centre_.Publish(kA, "a\n", out_, "true");
  centre_.Publish(kC, "c\n", out_);
  centre_.Publish(kD, "d\n", out_);
  centre_.Publish(refused, "e\n", out_);
  const FileKey failing{"ns", "app", "f.txt"};
  centre_.Publish(failing, "f\n", out_);
  centre_.FailFetches(failing, true);
  auto settings = Settings({"ns#app#a.txt", "ns#app#b.txt", "ns#app#e.txt", "ns#app#f.txt"}, {"ns#web"});
  settings.FileOptions["ns#app#e.txt"].CheckCmd = "exit 3";
  app::Agent& agent = StartAgent(settings);
  auto& state = agent.state();
  auto record = [&](const FileKey& key) -> std::optional<subscribe::FileRecord> {
    for (auto& file : state.Files()) {
      if (file.key == key.Text()) return file;
    }
    return std::nullopt;
  };
  auto in_state = [&](const FileKey& key, subscribe::FileState want) {
    return WaitFor([&] {
      auto file = record(key);
      return file && file->state == want;
    });
  };
  using subscribe::FileState;
  ASSERT_TRUE(in_state(kA, FileState::kInStep));
  ASSERT_TRUE(in_state(kB, FileState::kNotReleased));
  ASSERT_TRUE(in_state(kC, FileState::kInStep));
  ASSERT_TRUE(in_state(kD, FileState::kInStep));
  ASSERT_TRUE(in_state(refused, FileState::kRefused));
  ASSERT_TRUE(in_state(failing, FileState::kFailing));

  EXPECT_EQ(record(kA)->path, Out(kA));
  EXPECT_EQ(record(kA)->md5.size(), 32u);
  EXPECT_TRUE(record(kA)->last_applied.has_value());
  EXPECT_NE(record(kC)->version, 0u) << "a group file's version comes with its listing";
  EXPECT_NE(record(failing)->last_error.find("the fake centre refuses"), std::string::npos);
  EXPECT_NE(record(refused)->last_error, "");
  EXPECT_TRUE(WaitFor([&] { return record(kA)->last_post_command == subscribe::PostCommandResult::kSuccess; }));

  const auto counters = state.Counters();
  EXPECT_EQ(counters.releases_applied, 3u);
  EXPECT_EQ(counters.check_refusals, 1u);
  EXPECT_EQ(counters.release_failures.at("fetch"), 1u);
  EXPECT_EQ(counters.post_command_runs.at("success"), 1u);
  EXPECT_EQ(counters.post_command_count, 1u);
  const std::string status = state.StatusText();
  EXPECT_NE(status.find(", 1 not released: ns#app#b.txt"), std::string::npos) << status;
  EXPECT_NE(status.find("; 1 failing: ns#app#f.txt"), std::string::npos) << status;
  // A listed file that is not released is a warning, not a note.
  const std::string log = Log();
  const auto at = log.find("config file ns#app#b.txt is listed but not released");
  ASSERT_NE(at, std::string::npos);
  const std::size_t line_start = log.rfind('\n', at) + 1;  // 0 on the first line
  EXPECT_NE(log.substr(line_start, at - line_start).find("\tWARN\t"), std::string::npos);

  // Deleted on the centre, then no longer listed: the record follows, then goes.
  centre_.Unpublish(kA);
  EXPECT_TRUE(in_state(kA, FileState::kNotReleased));
  ASSERT_TRUE(agent.Apply(Settings({"ns#app#b.txt"}, {})));
  EXPECT_FALSE(record(kA).has_value());
  EXPECT_FALSE(record(kC).has_value()) << "a group no longer listed keeps no records";
  EXPECT_TRUE(record(kB).has_value());
}

TEST_F(AgentTest, ChangedAddressRestartsTheClientsWithoutRewritingUnchangedFiles) {
  centre_.Publish(kA, "a\n", out_);
  centre_.Publish(kC, "c\n", out_);
  app::Agent& agent = StartAgent(Settings({"ns#app#a.txt"}, {"ns#web"}));
  ASSERT_TRUE(Holds(kA, "a\n"));
  ASSERT_TRUE(Holds(kC, "c\n"));
  Settle();
  const ino_t a_before = Inode(Out(kA));
  const ino_t c_before = Inode(Out(kC));

  ASSERT_TRUE(agent.Apply(Settings({"ns#app#a.txt"}, {"ns#web"}, "[::1]:9093")));
  // Each mode now runs on a new context with the new address; the old ones are gone.
  EXPECT_EQ(centre_.started(), 4);
  ASSERT_EQ(centre_.live(), 2);
  for (const auto& settings : centre_.LiveSettings()) {
    EXPECT_EQ(settings.ConfigAddresses, std::vector<std::string>{"[::1]:9093"});
  }
  Settle();
  EXPECT_EQ(Inode(Out(kA)), a_before);
  EXPECT_EQ(Inode(Out(kC)), c_before);

  // Changes reach the disk through the new contexts.
  centre_.Publish(kA, "a2\n", out_);
  centre_.Publish(kC, "c2\n", out_);
  EXPECT_TRUE(Holds(kA, "a2\n"));
  EXPECT_TRUE(Holds(kC, "c2\n"));
}

TEST_F(AgentTest, InvalidSettingsAreRefusedWhole) {
  centre_.Publish(kA, "a\n", out_);
  app::Agent& agent = StartAgent(Settings({"ns#app#a.txt"}, {}));
  ASSERT_TRUE(Holds(kA, "a\n"));
  EXPECT_FALSE(agent.Apply(Settings({"ns#app#a.txt", "broken"}, {})));
  EXPECT_EQ(agent.settings().ConfigFiles, std::vector<std::string>{"ns#app#a.txt"});
  centre_.Publish(kA, "a2\n", out_);
  EXPECT_TRUE(Holds(kA, "a2\n"));
}

TEST_F(AgentTest, StopsInReverseOrderAndNothingRunsAfter) {
  // The agent's own commands: a hanging check is killed first, a hanging post
  // command is killed with its process group once its grace has passed.
  const std::string check_pid = root_ / "check.pid", post_pid = root_ / "post.pid";
  centre_.Publish(kA, "a\n", out_, "echo $$ > '" + post_pid + "'; sleep 600 & wait");
  centre_.Publish(kB, "b\n", out_);
  centre_.Publish(kC, "c\n", out_);
  auto settings = Settings({"ns#app#a.txt", "ns#app#b.txt"}, {"ns#web"});
  settings.FileOptions["ns#app#b.txt"].CheckCmd = "echo $$ > '" + check_pid + "'; exec sleep 600";
  app::Agent& agent = StartAgent(settings);
  ASSERT_TRUE(Holds(kA, "a\n"));
  ASSERT_TRUE(Holds(kC, "c\n"));
  const auto runs = [](const std::string& pid_file) {
    const std::string pid = ReadFile(pid_file);
    const std::string stat = pid.empty() ? "" : ReadFile("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
    const auto state = stat.rfind(") ");
    return state != std::string::npos && stat[state + 2] != 'Z';
  };
  ASSERT_TRUE(WaitFor([&] { return runs(check_pid) && runs(post_pid); }));
  agent.Stop();
  // Their ends are told before Stop returns: the log may go right after it.
  const std::string stopped_log = Log();
  EXPECT_NE(stopped_log.find("is left as it was, the release is not applied"), std::string::npos) << stopped_log;
  EXPECT_NE(stopped_log.find("Command failed with error: signal: killed"), std::string::npos) << stopped_log;
  // Killed by the time Stop returns; gone as soon as the kernel has delivered the kill.
  EXPECT_TRUE(WaitFor([&] { return !runs(check_pid) && !runs(post_pid); }, std::chrono::seconds(5)));
  EXPECT_FALSE(fs::exists(Out(kB))) << "a killed check let its file through";
  EXPECT_NE(Log().find("stopping: killing the running checkCmd echo $$"), std::string::npos);
  EXPECT_NE(Log().find("still running after 200 ms; killing its process group"), std::string::npos);
  EXPECT_EQ(stopped_, (std::vector<std::string>{"checks", "service notifications", "group mirrors", "file mirrors",
                                                "group client", "file client", "post commands"}));
  EXPECT_EQ(centre_.live(), 0);
  agent.Stop();  // idempotent
  EXPECT_EQ(stopped_.size(), 7u);
  EXPECT_FALSE(agent.Apply(Settings({"ns#app#b.txt"}, {})));
}

// A mode whose client cannot start (here: its cache directory) holds READY
// back, is named in STATUS and the log, and is tried again until it starts;
// the other mode mirrors meanwhile.
TEST_F(AgentTest, AModeThatCannotStartIsRetriedAndHoldsReadyBack) {
  centre_.Publish(kA, "a\n", out_);
  centre_.Publish(kC, "c\n", out_);
  failing_starts_[app::Mode::kFiles] = 3;
  app::Agent& agent = StartAgent(Settings({"ns#app#a.txt"}, {"ns#web"}));
  std::atomic<bool> ready{false};
  agent.state().OnFirstPassDone([&] { ready = true; });
  ASSERT_TRUE(Holds(kC, "c\n"));
  EXPECT_NE(agent.StatusText().find("file-list mode not started: "), std::string::npos) << agent.StatusText();
  EXPECT_FALSE(ready) << "ready while the file-list mode had not started";

  EXPECT_TRUE(Holds(kA, "a\n"));
  EXPECT_TRUE(WaitFor([&] { return ready.load(); }));
  EXPECT_EQ(agent.StatusText().find("not started"), std::string::npos) << agent.StatusText();
  EXPECT_FALSE(agent.FatalProblem());
  const std::string log = Log();
  EXPECT_NE(log.find("file-list mode not started; trying again in"), std::string::npos) << log;
  EXPECT_NE(log.find("read-only"), std::string::npos) << "the log names the cause";
  EXPECT_NE(log.find("file-list mode started"), std::string::npos);
  // Listed after the late start, the file still follows its changes.
  centre_.Publish(kA, "a2\n", out_);
  EXPECT_TRUE(Holds(kA, "a2\n"));
}

// Settings the client refuses in themselves can never start: the agent says so instead of waiting forever.
// A group file whose check hangs holds up none of the group's other files:
// they land at once, the hanging one when its check ends, with the latest
// release listed meanwhile; one that leaves the group meanwhile never lands.
TEST_F(AgentTest, AHangingCheckHoldsOnlyItsOwnGroupFile) {
  const std::string gate = root_ / "gate";
  auto settings = Settings({}, {"ns#web"});
  settings.FileOptions["ns#web#c.txt"].CheckCmd = "while [ ! -e '" + gate + "' ]; do sleep 0.05; done";
  centre_.Publish(kC, "c\n", out_);
  centre_.Publish(kD, "d\n", out_);
  StartAgent(settings);
  ASSERT_TRUE(Holds(kD, "d\n"));
  centre_.Publish(kD, "d2\n", out_);  // the pass runs on this thread: it must not wait for c's check
  EXPECT_TRUE(Holds(kD, "d2\n"));
  centre_.Publish(kC, "c2\n", out_);
  Settle();
  EXPECT_FALSE(fs::exists(Out(kC))) << "the file landed before its check ended";

  std::ofstream(gate).put('\n');
  EXPECT_TRUE(Holds(kC, "c2\n"));
  // The snapshot follows the file, just after it.
  EXPECT_TRUE(WaitFor([this] {
    auto snapshot = persistence::GetOldGroupSnapshot(persistence::DataDir(*logger_, data_dir_), "ns", "web");
    return snapshot && snapshot->count("c.txt") > 0 && snapshot->at("c.txt").Content == "c2\n" &&
           snapshot->count("d.txt") > 0 && snapshot->at("d.txt").Content == "d2\n";
  })) << "the snapshot missed the late write";

  // Leaves the group while its check hangs: deleted, and the check's end writes nothing.
  fs::remove(gate);
  centre_.Publish(kC, "c3\n", out_);
  centre_.Unpublish(kC);
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(Out(kC)); }));
  std::ofstream(gate).put('\n');
  ASSERT_TRUE(WaitFor([] { return command::ChildReaper::Shared().Watching() == 0; }));
  Settle();
  EXPECT_FALSE(fs::exists(Out(kC))) << "a file that left the group was written by its late check";
  EXPECT_EQ(ReadFile(Out(kD)), "d2\n");
}

TEST_F(AgentTest, SettingsTheClientRefusesAreFatal) {
  failing_starts_[app::Mode::kGroups] = 1;
  start_error_ = NewSDKError(ErrCodeAPIInvalidConfig, nullptr, "serverConnector.addresses is empty");
  app::Agent& agent = StartAgent(Settings({}, {"ns#web"}));
  ASSERT_TRUE(agent.FatalProblem());
  EXPECT_NE(agent.FatalProblem()->find("group mode cannot start: "), std::string::npos) << *agent.FatalProblem();
}

}  // namespace
}  // namespace corvane::agent
