// Operating the agent: TLS to the centre, checks and ownership before a file
// is replaced, one-shot runs, service manager notifications and re-reading
// the settings on SIGHUP. The agent and the development centre run as
// processes on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/agent_installation.h"
#include "support/child_process.h"
#include "support/devcentre_process.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

// A CA, a server certificate for 127.0.0.1 and localhost, a client
// certificate from the same CA, and an unrelated CA; made once per run.
class Certificates {
 public:
  // Writes a bash script into the directory and runs it; `set -e` stops the script at the first
  // failing openssl call, so any failure shows in the exit status that std::system returns. Both
  // CAs are self-signed. The server and client certificates are signed only by "ca", so "other-ca"
  // can never verify the server.
  explicit Certificates(const std::string& dir) : dir_(dir) {
    const std::string script = "set -e; cd '" + dir +
                               "'\n"
                               "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\"; }\n"
                               "for ca in ca other-ca; do key $ca.key; "
                               "openssl req -x509 -new -key $ca.key -out $ca.pem -days 2 -subj /CN=$ca; done\n"
                               "sign() { key $1.key; openssl req -new -key $1.key -out $1.csr -subj /CN=$1; "
                               "printf '%s\\n' \"$2\" > $1.ext; "
                               "openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $1.pem "
                               "-days 2 -extfile $1.ext; }\n"
                               "sign server 'subjectAltName=DNS:localhost,IP:127.0.0.1'\n"
                               "sign client 'extendedKeyUsage=clientAuth'\n";
    testing::WriteFile(dir + "/make-certs.sh", script);
    // ok_ is true only when bash exits 0. The script's output goes to openssl.log, which the TLS
    // tests print when ok() is false.
    ok_ = std::system(("bash '" + dir + "/make-certs.sh' > '" + dir + "/openssl.log' 2>&1").c_str()) == 0;
  }
  bool ok() const { return ok_; }
  // Maps a bare name to its path in the certificate directory, e.g. c("ca.pem") gives
  // "<dir>/ca.pem"; whether the file exists is not checked.
  std::string operator()(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// Each test gets its own temporary root: the centre serves root/centre, the agent is installed
// under root/host, and released files land in root/out. The centre and the agent process are
// optional, so a test can start them late, replace them or reset them between cases.
class AgentOpsTest : public ::testing::Test {
 protected:
  void Publish(const std::string& name, const std::string& text) {
    // The centre's tree mirrors the key: centre/ns/app/<name> is the file a key such as
    // ns#app#<name> follows.
    testing::ReplaceFile(root_ / ("centre/ns/app/" + name), text);
  }
  // Release settings: every file lands in out/ and its post command appends its name to out/post.log.
  void ReleaseSettings(const std::vector<std::string>& names) {
    // Rebuilds the whole release file, so a name left out loses its entry. For {"a.txt"} the YAML
    // is "a.txt:\n  path: <root>/out\n  postCmd: 'echo a.txt >> <root>/out/post.log'\n".
    std::string yaml;
    for (const auto& name : names) {
      yaml += name + ":\n  path: " + Out() + "\n  postCmd: 'echo " + name + " >> " + PostLog() + "'\n";
    }
    testing::ReplaceFile(root_ / "centre/ns/app/.corvane.yaml", yaml);
  }
  std::string Out() const { return root_ / "out"; }
  std::string Out(const std::string& name) const { return Out() + "/" + name; }
  std::string PostLog() const { return root_ / "out/post.log"; }
  // Counts only lines exactly equal to the name, so "a.txt" never matches a line for "a.txt.bak";
  // an empty post log gives 0.
  int PostRuns(const std::string& name) const {
    std::istringstream lines(testing::ReadFile(PostLog()));
    int runs = 0;
    for (std::string line; std::getline(lines, line);) runs += line == name ? 1 : 0;
    return runs;
  }

  // Each call takes the next number (1, 2, ...) for its output directory. emplace destroys any
  // centre already held before it builds the new one.
  void StartCentre(std::vector<std::string> extra = {}) {
    // A directory per centre: a later centre must never be found through an earlier one's output.
    const std::string out = root_ / ("centre-out-" + std::to_string(++centres_));
    fs::create_directories(out);
    testing::DevCentreFlags flags;
    flags.extra = std::move(extra);
    centre_.emplace(CORVANE_DEVCENTRE_BINARY, root_ / "centre", out, flags);
    ASSERT_TRUE(centre_->WaitUntilListening()) << centre_->process().Stderr();
  }

  // Every agent started this way talks to the current centre's config and discovery addresses with
  // event reports off; the caller's flags come after these. centre_ must already hold a centre.
  std::vector<std::string> AgentArgs(std::vector<std::string> extra) const {
    std::vector<std::string> args{"-config-addresses", centre_->config_address(), "-discover-addresses",
                                  centre_->discovery_address(), "-disable-event-report"};
    args.insert(args.end(), extra.begin(), extra.end());
    return agent_.Command(args);
  }
  // emplace replaces any earlier agent process object, so Diagnostics and Signal always refer to
  // the newest run.
  void StartAgent(std::vector<std::string> argv) { agent_process_.emplace(argv, agent_.RunDir(), agent_.OutDir()); }
  // Runs the agent to its end; its exit status.
  std::optional<int> RunAgent(std::vector<std::string> extra) {
    // Used for runs that end by themselves (-once, -dry-run); callers compare the status with 0
    // for success and 1 for failure or pending change.
    StartAgent(AgentArgs(std::move(extra)));
    return agent_process_->Wait(kDeadline);
  }
  // Truncates stderr to 3000 and the log to 6000 characters to keep failure messages readable;
  // needs an agent process to have been started.
  std::string Diagnostics() const { return agent_process_->Stderr().substr(0, 3000) + agent_.Log().substr(0, 6000); }

  // Declared first so it is built before agent_, whose path it supplies, and destroyed after the
  // processes declared below it.
  testing::TempDir root_;
  testing::AgentInstallation agent_{CORVANE_AGENT_BINARY, root_ / "host"};
  std::optional<testing::DevCentreProcess> centre_;
  std::optional<testing::ChildProcess> agent_process_;
  // Counter behind the centre-out-<n> directory names; never reset within a test.
  int centres_ = 0;
};

// ---------------------------------------------------------------- TLS

class AgentTlsTest : public AgentOpsTest {
 protected:
  // Certificates are made once for the whole suite, because running openssl per test is slow. They
  // are held on the heap because the suite's static members outlive any single test.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    certs_ = new Certificates(dir_->path());
  }
  // Deleted in reverse order of creation, so the certificate object goes before the temporary
  // directory it points into.
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }
  static testing::TempDir* dir_;
  static Certificates* certs_;
};
// Static members need a definition outside the class; both start null until SetUpTestSuite runs.
testing::TempDir* AgentTlsTest::dir_ = nullptr;
Certificates* AgentTlsTest::certs_ = nullptr;

TEST_F(AgentTlsTest, OnlyAVerifiedCentreAndAnAcceptedClientGetThrough) {
  // Without certificates no case can mean anything; the openssl log shows why generation failed.
  ASSERT_TRUE(certs_->ok()) << testing::ReadFile((*certs_)("openssl.log"));
  const Certificates& c = *certs_;
  // One TLS setup: whether the centre demands a client certificate, the agent's TLS flags, and
  // whether the file is expected to land.
  struct Case {
    const char* name;
    bool centre_requires_client_cert;
    std::vector<std::string> agent_flags;
    bool mirrored;
  };
  // Only a CA that signed the server certificate lets the agent connect. No CA flag means the
  // agent speaks plaintext to a TLS centre. When the centre requires a client certificate, only
  // the case supplying both the certificate and its key succeeds.
  const std::vector<Case> cases = {
      {"trusted CA", false, {"-tls-ca-file", c("ca.pem")}, true},
      {"unrelated CA", false, {"-tls-ca-file", c("other-ca.pem")}, false},
      {"plaintext to a TLS centre", false, {}, false},
      {"client certificate missing", true, {"-tls-ca-file", c("ca.pem")}, false},
      {"client certificate given",
       true,
       {"-tls-ca-file", c("ca.pem"), "-tls-cert-file", c("client.pem"), "-tls-key-file", c("client.key")},
       true},
  };
  // Published once before the loop; every centre in the loop serves the same tree.
  ReleaseSettings({"tls.txt"});
  Publish("tls.txt", "over tls\n");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> centre_flags{"--tls-cert", c("server.pem"), "--tls-key", c("server.key")};
    // Adding the client CA makes this centre refuse any client without a certificate signed by
    // "ca".
    if (tc.centre_requires_client_cert) centre_flags.insert(centre_flags.end(), {"--tls-client-ca", c("ca.pem")});
    StartCentre(centre_flags);
    // Clears the previous case's output, so a file landed earlier cannot make a failing case look
    // mirrored.
    fs::remove(Out("tls.txt"));
    std::vector<std::string> flags = tc.agent_flags;
    // -once makes the agent mirror once and exit; the key's parts match the centre path
    // centre/ns/app/tls.txt.
    flags.insert(flags.end(), {"-config-files", "ns#app#tls.txt", "-once"});
    const auto status = RunAgent(flags);
    // Exit status 0 goes with a landed file and 1 with a refused connection; both must agree with
    // the case.
    EXPECT_EQ(status, tc.mirrored ? 0 : 1) << Diagnostics();
    EXPECT_EQ(fs::exists(Out("tls.txt")), tc.mirrored);
    // Drops this case's centre before the next loop pass starts another with different flags.
    centre_.reset();
  }
}

// A certificate without its key is rejected while the flags are read. Port 1 is never connected
// to, and the run must still exit 1 with the pairing message in the log.
TEST_F(AgentTlsTest, HalfAClientKeyPairIsRefusedAtStartUp) {
  ASSERT_TRUE(certs_->ok());
  // Refused before any connection: no centre needed.
  StartAgent(agent_.Command({"-config-addresses", "127.0.0.1:1", "-tls-cert-file", (*certs_)("client.pem"),
                             "-config-files", "ns#app#x.txt"}));
  EXPECT_EQ(agent_process_->Wait(kDeadline), 1);
  EXPECT_NE(agent_.Log().find("TLS client certificate and key must be given together"), std::string::npos);
}

// ---------------------------------------------------------------- local file options

TEST_F(AgentOpsTest, CheckCommandGuardsTheLiveFileAndModeIsSetBeforeTheRename) {
  ReleaseSettings({"site.conf"});
  Publish("site.conf", "good v1\n");
  // Changing owner and group needs root, so those settings and checks are used only when the test
  // runs with effective uid 0.
  const bool root = ::geteuid() == 0;
  // The check passes only if the staged content contains "good" and its first argument is the path
  // in CORVANE_STAGED_FILE, which proves it was run on the staged copy rather than the live file.
  // Any failure prints rejected-by-check and exits 3.
  std::string options =
      "config:\n"
      "  fileOptions:\n"
      "    \"ns#app#site.conf\":\n"
      "      mode: \"0640\"\n"
      "      checkCmd: 'grep -q good \"$1\" && test \"$1\" = \"$CORVANE_STAGED_FILE\" || { echo rejected-by-check; "
      "exit 3; }'\n";
  if (root) options += "      owner: nobody\n      group: nogroup\n";
  agent_.WriteSettings(options);
  StartCentre();
  StartAgent(AgentArgs({"-config-files", "ns#app#site.conf"}));

  // The first good release must land and its post command run exactly once before anything else is
  // checked.
  ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFile(Out("site.conf")) == "good v1\n"; }, kDeadline))
      << Diagnostics();
  ASSERT_TRUE(testing::WaitFor([&] { return PostRuns("site.conf") == 1; }, kDeadline));
  struct stat st {};
  ASSERT_EQ(::stat(Out("site.conf").c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, leaving permission, setuid, setgid and sticky
  // bits, which must be exactly 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    // The test runs as uid 0 here, so a non-zero uid and gid show that nobody and nogroup were
    // applied.
    EXPECT_NE(st.st_uid, 0u) << "owner nobody not applied";
    EXPECT_NE(st.st_gid, 0u) << "group nogroup not applied";
  }

  // A release the check rejects: the old file stays, no post command, the output is logged.
  Publish("site.conf", "broken v2\n");
  // Waits for the rejection to be logged. The check's stdout must appear in the log, the live file
  // must keep v1 and the post command count must stay at 1.
  ASSERT_TRUE(testing::WaitFor([&] { return agent_.Log().find("is left as it was") != std::string::npos; }, kDeadline))
      << Diagnostics();
  EXPECT_NE(agent_.Log().find("stdout: rejected-by-check"), std::string::npos);
  EXPECT_EQ(testing::ReadFile(Out("site.conf")), "good v1\n");
  EXPECT_EQ(PostRuns("site.conf"), 1);

  // The next good release goes through.
  Publish("site.conf", "good v3\n");
  // A later good release is checked afresh and lands, bringing the post command count to 2.
  EXPECT_TRUE(testing::WaitFor([&] { return testing::ReadFile(Out("site.conf")) == "good v3\n"; }, kDeadline));
  EXPECT_TRUE(testing::WaitFor([&] { return PostRuns("site.conf") == 2; }, kDeadline));
  // No staged file is left behind by the rejected release.
  for (const auto& entry : fs::directory_iterator(agent_.DataDir())) {
    EXPECT_EQ(entry.path().filename().string().rfind("sourceFile", 0), std::string::npos) << entry.path();
  }
  // Skipping at the end keeps every earlier check, and marks the owner and group part as not
  // checked when not root.
  if (!root) GTEST_SKIP() << "owner and group are checked only when the test runs as root (CI does)";
}

// A refused release is a verdict on its content: checked once, kept out, not
// tried again by a retry nor by another file's release; the next release is checked afresh.
TEST_F(AgentOpsTest, ACheckRunsOncePerReleaseInBothModes) {
  // The same scenario runs once with listed files and once with a group subscription.
  struct Case {
    const char* name;
    std::vector<std::string> subscription;
  };
  for (const Case& tc : {Case{"files", {"-config-files", "ns#app#site.conf,ns#app#other.conf"}},
                         Case{"group", {"-config-groups", "ns#app"}}}) {
    SCOPED_TRACE(tc.name);
    // Output and data directories are wiped, so the second mode starts without the first mode's
    // files or snapshots.
    fs::remove_all(Out());
    fs::remove_all(agent_.DataDir());
    // Each run of the check notes the first line of what it checked.
    const std::string checks = root_ / (std::string("checks-") + tc.name);
    // Reads every line the check has appended so far: one line per check run.
    const auto checked = [&] {
      std::vector<std::string> runs;
      std::istringstream lines(testing::ReadFile(checks));
      for (std::string line; std::getline(lines, line);) runs.push_back(line);
      return runs;
    };
    const auto checks_are = [&](const std::vector<std::string>& expected) {
      // Waits until at least the expected number of runs are recorded, then demands the exact
      // list. A duplicate run already recorded by then makes the lists differ.
      return testing::WaitFor([&] { return checked().size() >= expected.size(); }, kDeadline) && checked() == expected;
    };
    ReleaseSettings({"site.conf", "other.conf"});
    Publish("site.conf", "good v1\n");
    Publish("other.conf", "o1\n");
    // The check appends the staged file's first line to the per-mode log, then passes only if the
    // content contains "good"; e.g. "broken v2" is logged and then refused by grep.
    agent_.WriteSettings("config:\n  fileOptions:\n    \"ns#app#site.conf\":\n      checkCmd: 'head -n 1 \"$1\" >> " +
                         checks + "; grep -q good \"$1\"'\n");
    StartCentre();
    StartAgent(AgentArgs(tc.subscription));
    ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFile(Out("site.conf")) == "good v1\n"; }, kDeadline))
        << Diagnostics();
    // Exactly one check for the first release.
    ASSERT_TRUE(checks_are({"good v1"}));

    Publish("site.conf", "broken v2\n");
    ASSERT_TRUE(checks_are({"good v1", "broken v2"})) << Diagnostics();
    ASSERT_TRUE(
        testing::WaitFor([&] { return agent_.Log().find("is left as it was") != std::string::npos; }, kDeadline));
    // Another file's release runs the group's pass again; the refused release stays out of it.
    Publish("other.conf", "o2\n");
    ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFile(Out("other.conf")) == "o2\n"; }, kDeadline));
    Publish("site.conf", "broken v3\n");
    // With three entries here, "broken v2" was not checked again during other.conf's pass; "broken
    // v3" is checked once, as a new release.
    ASSERT_TRUE(checks_are({"good v1", "broken v2", "broken v3"})) << "each new release is checked, once";
    Publish("site.conf", "good v4\n");
    ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFile(Out("site.conf")) == "good v4\n"; }, kDeadline))
        << Diagnostics();
    // Four releases give four check runs in release order: none repeated, none skipped.
    EXPECT_EQ(checked(), (std::vector<std::string>{"good v1", "broken v2", "broken v3", "good v4"}));
    EXPECT_EQ(agent_.Log().find("trying again"), std::string::npos) << "a refused release was queued for a retry";
    // Only v1 and v4 landed, so the post command runs twice. Waiting for at least 2 before
    // demanding exactly 2 lets a third run show as a failure.
    EXPECT_TRUE(testing::WaitFor([&] { return PostRuns("site.conf") >= 2; }, kDeadline));
    EXPECT_EQ(PostRuns("site.conf"), 2) << "only the releases that landed ran the post command";

    // The agent must stop cleanly. Removing its log keeps the next mode's log searches from
    // finding this mode's lines.
    agent_process_->Signal(SIGTERM);
    EXPECT_EQ(agent_process_->Wait(kDeadline), 0);
    centre_.reset();
    fs::remove(agent_.LogPath());
  }
}

// ---------------------------------------------------------------- -once

TEST_F(AgentOpsTest, OnceMirrorsRunsPostCommandsAndReportsWhatFailed) {
  ReleaseSettings({"good.txt"});
  Publish("good.txt", "good\n");
  StartCentre();
  // missing.txt is not released on the centre, so this run has one success and one failure and
  // must exit 1.
  const auto status = RunAgent({"-config-files", "ns#app#good.txt,ns#app#missing.txt", "-once"});
  EXPECT_EQ(status, 1) << Diagnostics();
  EXPECT_EQ(testing::ReadFile(Out("good.txt")), "good\n");
  // The log is read after the process exits, so a count of 1 means the post command finished
  // before the agent did.
  EXPECT_EQ(PostRuns("good.txt"), 1) << "the post command must have finished before the exit";
  EXPECT_NE(agent_process_->Stderr().find("ns#app#missing.txt"), std::string::npos) << agent_process_->Stderr();
  EXPECT_NE(agent_process_->Stderr().find("mirrored 1 files, 1 failed"), std::string::npos);
  EXPECT_TRUE(fs::exists(agent_.DataDir() + "/ns.app/good.txt.FileSnapshot"));

  // The same agent with only the released file exits 0.
  EXPECT_EQ(RunAgent({"-config-files", "ns#app#good.txt", "-once"}), 0) << Diagnostics();
}

// ---------------------------------------------------------------- -dry-run

// A dry run names each write, post command and delete a start would make,
// and leaves the disk, the snapshots and the post commands alone.
TEST_F(AgentOpsTest, DryRunSaysWhatWouldChangeAndChangesNothing) {
  ReleaseSettings({"a.txt", "b.txt"});
  Publish("a.txt", "a1\n");
  Publish("b.txt", "b1\n");
  // A second source, the ns#grp group, holding c.txt and followed as a group rather than listed.
  testing::ReplaceFile(root_ / "centre/ns/grp/c.txt", "c1\n");
  testing::ReplaceFile(root_ / "centre/ns/grp/.corvane.yaml", "c.txt:\n  path: " + Out() + "\n");
  StartCentre();
  const std::vector<std::string> listed{"-config-files", "ns#app#a.txt,ns#app#b.txt", "-config-groups", "ns#grp"};
  // Copies the shared subscription and appends one mode flag, such as "-dry-run" or "-once".
  auto with = [&listed](const char* flag) {
    std::vector<std::string> args = listed;
    args.push_back(flag);
    return args;
  };
  const std::string snapshot = agent_.DataDir() + "/ns.app/a.txt.FileSnapshot";

  // In these runs a dry run that finds changes exits 1 and one that finds none exits 0; here
  // nothing is on disk yet, so it reports writes.
  ASSERT_EQ(RunAgent(with("-dry-run")), 1) << Diagnostics();
  std::string out = agent_process_->Stdout();
  // Each planned action is a line giving the verb, the target path and the reason: writes for
  // missing files, and the post command that would follow.
  for (const std::string& line : {"write " + Out("a.txt") + ": ns#app#a.txt is not on disk",
                                  "run " + Out("a.txt") + ": post command echo a.txt >> " + PostLog(),
                                  "write " + Out("c.txt") + ": ns#grp#c.txt is not on disk"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // The dry run wrote no file, ran no post command and saved no snapshot.
  EXPECT_FALSE(fs::exists(Out("a.txt")));
  EXPECT_FALSE(fs::exists(PostLog()));
  EXPECT_FALSE(fs::exists(snapshot));

  // A real -once pass brings everything into step, so the dry run that follows must report nothing
  // and exit 0.
  ASSERT_EQ(RunAgent(with("-once")), 0) << Diagnostics();
  ASSERT_EQ(RunAgent(with("-dry-run")), 0) << "in step: nothing would change\n" << Diagnostics();
  EXPECT_EQ(agent_process_->Stdout().find("write "), std::string::npos) << agent_process_->Stdout();

  // A hand edit, a release ended and a file that left its group.
  testing::ReplaceFile(Out("a.txt"), "edited\n");
  fs::remove(root_ / "centre/ns/app/b.txt");
  fs::remove(root_ / "centre/ns/grp/c.txt");
  testing::ReplaceFile(root_ / "centre/ns/grp/d.txt", "d1\n");
  testing::ReplaceFile(root_ / "centre/ns/grp/.corvane.yaml", "d.txt:\n  path: " + Out() + "\n");
  // Kept to prove that the next dry runs leave the snapshot and the post log byte for byte as they
  // were.
  const std::string snapshot_before = testing::ReadFile(snapshot);
  const std::string posts_before = testing::ReadFile(PostLog());
  // Each try starts a new dry run and retries until both deletions are reported, since the report
  // reflects only what the centre serves at that moment.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return RunAgent(with("-dry-run")) == 1 &&
               agent_process_->Stdout().find("delete " + Out("c.txt")) != std::string::npos &&
               agent_process_->Stdout().find("delete " + Out("b.txt")) != std::string::npos;
      },
      kDeadline))
      << Diagnostics() << agent_process_->Stdout();
  out = agent_process_->Stdout();
  // The hand edit is reported as a write, and the reason names the release version.
  EXPECT_NE(out.find("write " + Out("a.txt") + ": ns#app#a.txt differs from its release (version "), std::string::npos)
      << out;
  EXPECT_NE(out.find("delete " + Out("b.txt") + ": ns#app#b.txt is not released on the centre"), std::string::npos);
  EXPECT_NE(out.find("delete " + Out("c.txt") + ": ns#grp#c.txt left its group"), std::string::npos);
  // Everything the report named is still untouched on disk, and the new d.txt was not written.
  EXPECT_EQ(testing::ReadFile(Out("a.txt")), "edited\n");
  EXPECT_TRUE(fs::exists(Out("b.txt")));
  EXPECT_TRUE(fs::exists(Out("c.txt")));
  EXPECT_FALSE(fs::exists(Out("d.txt")));
  EXPECT_EQ(testing::ReadFile(snapshot), snapshot_before);
  EXPECT_EQ(testing::ReadFile(PostLog()), posts_before);
}

// ---------------------------------------------------------------- service manager

// A datagram socket standing in for the service manager.
class NotifySocket {
 public:
  // Binds a datagram socket at the path so the agent can send service manager notifications to it.
  // The address is zeroed and strncpy copies at most size-1 bytes, so sun_path stays terminated.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // bound_ is false if bind fails, e.g. when the path already exists; the tests assert it.
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    // A 100 ms receive timeout makes recv give up once no datagram is queued, which ends the drain
    // loop in Received.
    timeval timeout{0, 100000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  bool bound() const { return bound_; }
  // Every message received so far, joined.
  const std::string& Received() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd_.get(), buffer, sizeof(buffer), 0)) > 0) messages_ += std::string(buffer, n) + "\n--\n";
    return messages_;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  // Set once in the constructor; false until bind succeeds.
  bool bound_ = false;
  std::string messages_;
};

TEST_F(AgentOpsTest, TellsTheServiceManagerWhenReadyAndStaysAlive) {
  ReleaseSettings({"a.txt"});
  Publish("a.txt", "a\n");
  StartCentre();
  NotifySocket manager(root_ / "notify.sock");
  ASSERT_TRUE(manager.bound());
  auto argv = AgentArgs({"-config-files", "ns#app#a.txt"});
  // env sets NOTIFY_SOCKET and a watchdog of 400000 µs (0.4 s) only for the agent, and then runs
  // the agent's command.
  argv.insert(argv.begin(), {"/usr/bin/env", "NOTIFY_SOCKET=" + (root_ / "notify.sock"), "WATCHDOG_USEC=400000"});
  StartAgent(argv);

  EXPECT_TRUE(testing::WaitFor([&] { return manager.Received().find("READY=1") != std::string::npos; }, kDeadline))
      << manager.Received() << Diagnostics();
  // STATUS gives the count of mirrored files, here the single a.txt.
  EXPECT_NE(manager.Received().find("STATUS=1 files mirrored"), std::string::npos) << manager.Received();
  // Checked after READY=1 was seen, so the file existing here means the first pass was written
  // before readiness was signalled.
  EXPECT_TRUE(fs::exists(Out("a.txt"))) << "READY=1 came before the first pass was written";
  // With a watchdog interval set, the agent must also send WATCHDOG=1 pings.
  EXPECT_TRUE(testing::WaitFor([&] { return manager.Received().find("WATCHDOG=1") != std::string::npos; }, kDeadline))
      << manager.Received();
  agent_process_->Signal(SIGTERM);
  EXPECT_EQ(agent_process_->Wait(kDeadline), 0);
}

// A mode whose client cannot start (its cache directory is a regular file,
// which stops root too) keeps READY back and is named in STATUS and the log;
// once the directory can be made, the retry starts it and READY follows.
TEST_F(AgentOpsTest, ReadyWaitsForAModeThatCannotStartYet) {
  ReleaseSettings({"a.txt"});
  Publish("a.txt", "a\n");
  StartCentre();
  // A regular file where this cache directory belongs means no directory can be created there,
  // whatever the user's rights.
  const std::string cache = agent_.RunDir() + "/corvane/backup/config";
  testing::WriteFile(cache, "a file where the cache directory belongs");
  NotifySocket manager(root_ / "notify.sock");
  ASSERT_TRUE(manager.bound());
  auto argv = AgentArgs({"-config-files", "ns#app#a.txt"});
  argv.insert(argv.begin(), {"/usr/bin/env", "NOTIFY_SOCKET=" + (root_ / "notify.sock")});
  StartAgent(argv);

  // STATUS names the mode that could not start and its reason while READY stays back.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return manager.Received().find("file-list mode not started: ") != std::string::npos; }, kDeadline))
      << manager.Received() << Diagnostics();
  EXPECT_NE(agent_.Log().find("file-list mode not started; trying again in"), std::string::npos) << Diagnostics();
  EXPECT_EQ(manager.Received().find("READY=1"), std::string::npos) << "READY while nothing can be mirrored";
  EXPECT_FALSE(fs::exists(Out("a.txt")));

  // Removing the file lets the next retry create the directory, start the mode, write a.txt and
  // then send READY=1.
  fs::remove(cache);
  EXPECT_TRUE(testing::WaitFor([&] { return manager.Received().find("READY=1") != std::string::npos; }, kDeadline))
      << manager.Received() << Diagnostics();
  EXPECT_EQ(testing::ReadFile(Out("a.txt")), "a\n") << "READY=1 came before the first pass was written";
  EXPECT_NE(agent_.Log().find("file-list mode started"), std::string::npos);
  agent_process_->Signal(SIGTERM);
  EXPECT_EQ(agent_process_->Wait(kDeadline), 0);
}

// ---------------------------------------------------------------- stopping

// Whether `pid` (read from `pid_file`) still runs; a zombie left to an init that does not reap counts as gone.
bool Runs(const std::string& pid_file) {
  // An empty or missing pid file means nothing was started, so the process counts as not running.
  const std::string pid = testing::ReadFile(pid_file);
  if (pid.empty()) return false;
  // Only the first line of the pid file is used as the pid; a missing /proc entry gives an empty
  // stat and counts as gone.
  const std::string stat = testing::ReadFile("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
  // The state field follows the last ") ", because the command name in parentheses may itself
  // contain spaces or parentheses. In "42 (sh) S ..." the state read is 'S'.
  const auto state = stat.rfind(") ");
  return state != std::string::npos && stat[state + 2] != 'Z';
}

// SIGTERM outside systemd: a hanging check is killed at once, a short post
// command gets to finish, a hanging one (and what it started) is killed after
// the grace; nothing is left behind and each is named in the log.
TEST_F(AgentOpsTest, StopEndsChecksAndPostCommandsAndLeavesNoChild) {
  const std::string run = root_ / "run";
  fs::create_directories(run);
  // slow.conf's post command records its shell's pid, starts a 600 s sleep in the background,
  // records that child and waits, so it never ends. short.conf's takes about 1 s. checked.conf has
  // no post command.
  testing::ReplaceFile(root_ / "centre/ns/app/.corvane.yaml",
                       "slow.conf:\n  path: " + Out() + "\n  postCmd: 'echo $$ > " + run +
                           "/post.pid; sleep 600 & echo $! > " + run +
                           "/post.child; wait'\n"
                           "short.conf:\n  path: " +
                           Out() + "\n  postCmd: 'touch " + run + "/short.started; sleep 1; touch " + run +
                           "/short.done'\n"
                           "checked.conf:\n  path: " +
                           Out() + "\n");
  for (const char* name : {"slow.conf", "short.conf", "checked.conf"}) Publish(name, "v1\n");
  // The check records its pid and sleeps 600 s, so checked.conf is never allowed through.
  agent_.WriteSettings("config:\n  fileOptions:\n    \"ns#app#checked.conf\":\n      checkCmd: 'echo $$ > " + run +
                       "/check.pid; sleep 600'\n");
  StartCentre();
  auto argv = AgentArgs({"-config-files", "ns#app#slow.conf,ns#app#short.conf,ns#app#checked.conf"});
  // Sets a 3000 ms stop grace for the agent through its environment, so a hanging post command is
  // killed after 3 s.
  argv.insert(argv.begin(), {"/usr/bin/env", "CORVANE_TEST_STOP_GRACE_MS=3000"});
  StartAgent(argv);
  // SIGTERM must arrive while all three long-running commands are alive and the short post command
  // has started.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return Runs(run + "/post.pid") && Runs(run + "/post.child") && Runs(run + "/check.pid") &&
               fs::exists(run + "/short.started");
      },
      kDeadline))
      << Diagnostics();

  agent_process_->Signal(SIGTERM);
  EXPECT_EQ(agent_process_->Wait(kDeadline), 0) << Diagnostics();
  // After the agent exits, no recorded process is still running, including the slow post command's
  // background child.
  for (const char* pid : {"post.pid", "post.child", "check.pid"}) EXPECT_FALSE(Runs(run + "/" + pid)) << pid;
  // The short post command needs about 1 s, within the 3000 ms grace, so it must have finished.
  EXPECT_TRUE(fs::exists(run + "/short.done")) << "a post command within its grace was cut short";
  EXPECT_FALSE(fs::exists(Out("checked.conf"))) << "a killed check let its file through";
  const std::string log = agent_.Log();
  EXPECT_NE(log.find("stopping: killing the running checkCmd echo $$"), std::string::npos) << log;
  EXPECT_NE(log.find("stopping: postShellCmd echo $$ > " + run + "/post.pid"), std::string::npos) << log;
  // The grace in the message is the 3000 ms set above.
  EXPECT_NE(log.find("still running after 3000 ms; killing its process group"), std::string::npos) << log;
}

// ---------------------------------------------------------------- drift

// With repairInterval set, a followed file edited by hand is written again
// from its snapshot in both modes, with a warning, a count and its post command.
TEST_F(AgentOpsTest, RepairsFilesEditedByHand) {
  ReleaseSettings({"a.txt"});
  Publish("a.txt", "a1\n");
  testing::ReplaceFile(root_ / "centre/ns/grp/c.txt", "c1\n");
  testing::ReplaceFile(root_ / "centre/ns/grp/.corvane.yaml",
                       "c.txt:\n  path: " + Out() + "\n  postCmd: 'echo c.txt >> " + PostLog() + "'\n");
  StartCentre();
  // A short interval is for tests; operators use minutes.
  agent_.WriteSettings("repairInterval: 200ms\n");
  // Metrics are served on a free loopback port so the repair counter can be read.
  const std::string address = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  StartAgent(AgentArgs({"-config-files", "ns#app#a.txt", "-config-groups", "ns#grp", "-metrics-address", address}));
  // Both first landings, the listed file and the group's file, must have run their post commands
  // before the drift is made.
  ASSERT_TRUE(testing::WaitFor([&] { return PostRuns("a.txt") == 1 && PostRuns("c.txt") == 1; }, kDeadline))
      << Diagnostics();

  // One file edited and one deleted: a content mismatch and a missing file.
  testing::ReplaceFile(Out("a.txt"), "edited\n");
  fs::remove(Out("c.txt"));
  // Each repair rewrites the snapshot's content and runs the post command again, bringing each
  // count to 2.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return testing::ReadFile(Out("a.txt")) == "a1\n" && testing::ReadFile(Out("c.txt")) == "c1\n" &&
               PostRuns("a.txt") == 2 && PostRuns("c.txt") == 2;
      },
      kDeadline))
      << Diagnostics();
  const std::string log = agent_.Log();
  EXPECT_NE(log.find("WARN\t"), std::string::npos);
  EXPECT_NE(log.find("config file ns#app#a.txt at " + Out("a.txt") + " was changed on this host"), std::string::npos)
      << log.substr(0, 6000);
  // A deleted file is reported with "md5 missing".
  EXPECT_NE(log.find("config file ns#grp#c.txt at " + Out("c.txt") + " was changed on this host (md5 missing"),
            std::string::npos);
  // One repair each for a.txt and c.txt gives a total of 2.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        httplib::Client client("http://" + address);
        auto page = client.Get("/metrics");
        return page && page->body.find("corvane_agent_repairs_total 2\n") != std::string::npos;
      },
      kDeadline));
  // In step again: nothing more is rewritten.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(testing::WaitFor([&] { return PostRuns("a.txt") == 2; }, kDeadline)) << PostRuns("a.txt");
  agent_process_->Signal(SIGTERM);
  EXPECT_EQ(agent_process_->Wait(kDeadline), 0);
}

// fileOptions' backup keeps the last replaced versions beside the target,
// readable by the owner only, and the post command learns what it was run for
// from its environment.
TEST_F(AgentOpsTest, BackupsKeepTheReplacedVersionsAndCommandsSeeTheirFile) {
  const std::string env_log = root_ / "out/env.log";
  // The post command logs four environment variables per run: the event, the key, the target path
  // and the version.
  testing::ReplaceFile(root_ / "centre/ns/app/.corvane.yaml",
                       "a.txt:\n  path: " + Out() +
                           "\n  postCmd: 'echo \"$CORVANE_EVENT $CORVANE_KEY $CORVANE_FILE $CORVANE_VERSION\" >> " +
                           env_log + "'\n");
  Publish("a.txt", "a1\n");
  StartCentre();
  // backup: 2 keeps at most two replaced versions beside the target.
  agent_.WriteSettings("config:\n  fileOptions:\n    \"ns#app#a.txt\":\n      backup: 2\n");
  StartAgent(AgentArgs({"-config-files", "ns#app#a.txt"}));
  const auto runs = [&] {
    std::istringstream lines(testing::ReadFile(env_log));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return runs().size() == 1; }, kDeadline)) << Diagnostics();
  // Each release waits for its own post command run, so a2, a3 and a4 land one by one rather than
  // being merged into one pass.
  for (const char* text : {"a2\n", "a3\n", "a4\n"}) {
    const auto before = runs().size();
    Publish("a.txt", text);
    ASSERT_TRUE(testing::WaitFor([&] { return runs().size() == before + 1; }, kDeadline)) << Diagnostics();
  }
  ASSERT_EQ(testing::ReadFile(Out("a.txt")), "a4\n");

  // Each run names the event, the key, the target and the release's version.
  std::vector<std::string> versions;
  // Each line must start with "updated <key> <target> "; the rest is the version. versions[0] to
  // versions[3] belong to a1 to a4.
  for (const auto& line : runs()) {
    const std::string head = "updated ns#app#a.txt " + Out("a.txt") + " ";
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    versions.push_back(line.substr(head.size()));
    EXPECT_FALSE(versions.back().empty()) << line;
  }
  // The two newest replaced versions stay, with their content, mode 0600.
  std::vector<std::string> kept;
  // Backups are named a.txt.corvane-bak.<version of the replaced release>; other files in out/ are
  // skipped.
  for (const auto& entry : fs::directory_iterator(Out())) {
    const std::string name = entry.path().filename();
    if (name.rfind("a.txt.corvane-bak.", 0) != 0) continue;
    kept.push_back(name);
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  std::sort(kept.begin(), kept.end());
  // Four landings replace a1, a2 and a3; keeping two leaves a2 (versions[1]) and a3 (versions[2]).
  // Both lists are sorted, so directory order does not matter.
  std::vector<std::string> expected{"a.txt.corvane-bak." + versions[1], "a.txt.corvane-bak." + versions[2]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(testing::ReadFile(Out("a.txt.corvane-bak." + versions[2])), "a3\n");
  EXPECT_EQ(testing::ReadFile(Out("a.txt.corvane-bak." + versions[1])), "a2\n");
  agent_process_->Signal(SIGTERM);
  EXPECT_EQ(agent_process_->Wait(kDeadline), 0);
}

// ---------------------------------------------------------------- health

// /healthz turns 503 once the centre has been away past the threshold
// (shortened here through the test-only CORVANE_TEST_CENTRE_GRACE_MS).
TEST_F(AgentOpsTest, HealthSaysTheCentreIsDownPastTheThreshold) {
  // Two free ports: nothing listens on the first, so the centre is never reachable; the agent
  // serves health on the second.
  const std::string centre = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());  // nobody listens
  const std::string address = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  ::setenv("CORVANE_TEST_CENTRE_GRACE_MS", "300", 1);
  StartAgent(agent_.Command({"-config-addresses", centre, "-disable-event-report", "-config-files", "ns#app#a.txt",
                             "-metrics-address", address}));
  ::unsetenv("CORVANE_TEST_CENTRE_GRACE_MS");
  // Health turns 503 once the centre has been unreachable for longer than the threshold, and the
  // body says why.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        httplib::Client client("http://" + address);
        auto answer = client.Get("/healthz");
        return answer && answer->status == 503 && answer->body.find("centre unreachable for") != std::string::npos;
      },
      kDeadline))
      << Diagnostics();
  agent_process_->Signal(SIGTERM);
  EXPECT_EQ(agent_process_->Wait(kDeadline), 0);
}

// ---------------------------------------------------------------- SIGHUP

TEST_F(AgentOpsTest, SighupAddsAndDropsListedFiles) {
  ReleaseSettings({"a.txt", "b.txt"});
  Publish("a.txt", "a\n");
  Publish("b.txt", "b\n");
  StartCentre();
  // Files are listed only in the settings; AgentArgs({}) adds no file flags, so the settings
  // decide what is followed.
  agent_.WriteSettings("config:\n  files: [\"ns#app#a.txt\"]\n");
  StartAgent(AgentArgs({}));
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(Out("a.txt")); }, kDeadline)) << Diagnostics();
  EXPECT_FALSE(fs::exists(Out("b.txt")));

  // The new settings list only b.txt, and SIGHUP makes the agent read them again.
  agent_.WriteSettings("config:\n  files: [\"ns#app#b.txt\"]\n");
  agent_process_->Signal(SIGHUP);
  EXPECT_TRUE(testing::WaitFor([&] { return testing::ReadFile(Out("b.txt")) == "b\n"; }, kDeadline)) << Diagnostics();
  EXPECT_TRUE(testing::WaitFor(
      [&] { return agent_.Log().find("file ns#app#a.txt is no longer listed") != std::string::npos; }, kDeadline));

  // The dropped file stays on disk and no longer follows its releases.
  Publish("a.txt", "a v2\n");
  Publish("b.txt", "b v2\n");
  EXPECT_TRUE(testing::WaitFor([&] { return testing::ReadFile(Out("b.txt")) == "b v2\n"; }, kDeadline));
  EXPECT_EQ(testing::ReadFile(Out("a.txt")), "a\n");
  agent_process_->Signal(SIGTERM);
  EXPECT_EQ(agent_process_->Wait(kDeadline), 0);
}

// A file unlisted by one SIGHUP and listed again by another is brought to the
// release the centre holds now, not left as it was when it was dropped.
TEST_F(AgentOpsTest, AFileListedAgainIsBroughtToTheCurrentRelease) {
  ReleaseSettings({"a.txt", "b.txt"});
  Publish("a.txt", "a\n");
  Publish("b.txt", "b\n");
  StartCentre();
  agent_.WriteSettings("config:\n  files: [\"ns#app#a.txt\", \"ns#app#b.txt\"]\n");
  StartAgent(AgentArgs({}));
  ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFile(Out("a.txt")) == "a\n"; }, kDeadline)) << Diagnostics();

  // Drops a.txt from the list, keeping only b.txt.
  agent_.WriteSettings("config:\n  files: [\"ns#app#b.txt\"]\n");
  agent_process_->Signal(SIGHUP);
  ASSERT_TRUE(testing::WaitFor(
      [&] { return agent_.Log().find("file ns#app#a.txt is no longer listed") != std::string::npos; }, kDeadline));
  Publish("a.txt", "a v2\n");
  // b is still followed: once its change lands, a's would have landed too had it been followed.
  Publish("b.txt", "b v2\n");
  ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFile(Out("b.txt")) == "b v2\n"; }, kDeadline));
  EXPECT_EQ(testing::ReadFile(Out("a.txt")), "a\n");

  // Listing a.txt again brings it to v2, released while it was dropped, and runs its post command
  // a second time.
  agent_.WriteSettings("config:\n  files: [\"ns#app#a.txt\", \"ns#app#b.txt\"]\n");
  agent_process_->Signal(SIGHUP);
  EXPECT_TRUE(testing::WaitFor([&] { return testing::ReadFile(Out("a.txt")) == "a v2\n"; }, kDeadline))
      << Diagnostics();
  EXPECT_TRUE(testing::WaitFor([&] { return PostRuns("a.txt") == 2; }, kDeadline)) << PostRuns("a.txt");
  agent_process_->Signal(SIGTERM);
  EXPECT_EQ(agent_process_->Wait(kDeadline), 0);
}

// A settings file broken by a typo is refused whole on SIGHUP: one ERROR names
// where the YAML broke, and every file listed before is still followed.
TEST_F(AgentOpsTest, ASettingsFileThatDoesNotParseIsRefusedWholeOnReload) {
  ReleaseSettings({"a.txt"});
  Publish("a.txt", "a\n");
  StartCentre();
  agent_.WriteSettings("config:\n  files: [\"ns#app#a.txt\"]\n");
  StartAgent(AgentArgs({}));
  ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFile(Out("a.txt")) == "a\n"; }, kDeadline)) << Diagnostics();

  // An unclosed bracket and brace make the YAML fail to parse.
  agent_.WriteSettings("config:\n  files: [\"ns#app#a.txt\"\n  fileOptions: {\n");
  agent_process_->Signal(SIGHUP);
  ASSERT_TRUE(testing::WaitFor([&] { return agent_.Log().find("not applied") != std::string::npos; }, kDeadline))
      << Diagnostics();
  const std::string log = agent_.Log();
  const auto at = log.find("not applied, the running settings stay");
  ASSERT_NE(at, std::string::npos) << log.substr(0, 6000);
  // Cuts out the log line holding the message, from just after the previous newline to just before
  // the next. If the match is on the first line, rfind gives npos and adding 1 gives 0.
  const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
  EXPECT_NE(line.find("\tERROR\t"), std::string::npos) << line;
  EXPECT_NE(line.find("line "), std::string::npos) << line;
  EXPECT_NE(line.find("column "), std::string::npos) << line;
  // A refused reload must not unlist anything, so no "no longer listed" line may appear.
  EXPECT_EQ(log.find("is no longer listed"), std::string::npos) << "a typo unlisted files";

  // Still followed.
  Publish("a.txt", "a v2\n");
  // The old settings still apply, so a new release of a.txt keeps landing.
  EXPECT_TRUE(testing::WaitFor([&] { return testing::ReadFile(Out("a.txt")) == "a v2\n"; }, kDeadline))
      << Diagnostics();
  agent_process_->Signal(SIGTERM);
  EXPECT_EQ(agent_process_->Wait(kDeadline), 0);
}

}  // namespace
}  // namespace corvane
