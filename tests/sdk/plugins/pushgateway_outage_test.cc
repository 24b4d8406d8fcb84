// The "pushgateway" event reporter against gateways that misbehave: a real
// loopback server that hangs, dribbles its answer, hangs up or refuses with
// 500, and then recovers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corvane/config/configuration_impl.h"
#include "sdk/plugins/events/pushgateway/http_post_loop.h"
#include "sdk/plugins/events/pushgateway/pushgateway_reporter.h"
#include "sdk/plugins/statreporter/prometheus/prometheus_reporter.h"
#include "support/capturing_logger.h"
#include "support/test_gateway.h"
#include "support/test_support.h"

namespace corvane::pushgateway {
namespace {

using namespace std::chrono_literals;

// Upper bound for every wait in this file; a wait that reaches it fails its assertion instead of
// hanging the suite.
constexpr auto kDeadline = 10s;

using Mode = testing::GatewayMode;
using testing::TestGateway;

// Every event is identical except its file name, "f" followed by n, so what the gateway delivered
// can be compared with Names(from, to) to check order, gaps and duplicates.
events::BaseEvent Event(int n) {
  events::ConfigEvent event;
  event.EventName = events::kConfigUpdatedEventName;
  event.EventTime = "2024-03-05 06:07:08";
  event.ClientType = "agent";
  event.Namespace = "ns";
  event.ConfigGroup = "g";
  event.ConfigFileName = "f" + std::to_string(n);
  event.ConfigFileVersion = "v1";
  return {events::ConfigBaseEvent, event};
}

// Half-open range: Names(0, 4) gives f0, f1, f2 and f3, and from >= to gives an empty list.
std::vector<std::string> Names(int from, int to) {
  std::vector<std::string> names;
  for (int i = from; i < to; ++i) names.push_back("f" + std::to_string(i));
  return names;
}

// What the state observer was told, in order.
class States {
 public:
  // The callback captures this, so States must outlive the reporter that holds it; reporter_ is
  // declared after states_ in the fixture and is therefore destroyed first. The lock is needed
  // because the reporter calls this from its own thread while the test reads Seen().
  PushgatewayReporter::StateObserver Observer() {
    return [this](bool failing, const std::string& cause) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(failing, cause);
    };
  }
  // Returns a copy taken under the lock, so callers can index it without holding mu_ while the
  // reporter keeps appending.
  std::vector<std::pair<bool, std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Used between cases of a looped test so the next reporter's transitions start again at index 0.
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<bool, std::string>> seen_;
};

class PushgatewayOutageTest : public ::testing::Test {
 protected:
  // The capturing logger goes in before the plugin is registered and the configuration is
  // initialised, so every line they log is captured.
  void SetUp() override {
    log_ = testing::InstallCapturingLogger(&log::ConfigBaseLogger);
    RegisterPushgatewayReporter();
    config_.Init();
    config_.GetGlobal().GetClient().SetID("client-1");
  }
  // Destroy may already have run in the test, so its status is ignored here. The captured log is
  // printed only for a failing test, to explain it.
  void TearDown() override {
    if (reporter_) (void)reporter_->Destroy();
    if (HasFailure()) {
      for (const auto& line : log_->Lines()) std::cerr << line << "\n";
    }
  }

  // Order matters: the plugin settings are stored, the reporter is enabled and SetDefault fills
  // the gaps before Init reads them. options.loop points at the fixture's loop_, so tests can
  // check loop_.InFlight(). The observer is attached after Init; assigning reporter_ destroys any
  // previous reporter.
  PushgatewayReporter& NewReporter(Config settings, ReporterOptions options) {
    EXPECT_TRUE(config_.GetGlobal()
                    .GetEventReporter()
                    .SetPluginConfig("pushgateway", std::make_unique<Config>(std::move(settings)))
                    .ok());
    config_.GetGlobal().GetEventReporter().SetEnable(true);
    config_.SetDefault();
    options.loop = &loop_;
    reporter_ = std::make_unique<PushgatewayReporter>(std::move(options));
    InitContext ctx;
    ctx.Config = &config_;
    ctx.ValueCtx = &values_;
    EXPECT_TRUE(reporter_->Init(ctx).ok());
    reporter_->SetStateObserver(states_.Observer());
    return *reporter_;
  }

  // Short pauses everywhere: the limit of one POST, the flush interval and the resend pauses.
  static ReporterOptions Quick(Duration request_timeout = 100ms) {
    // Traced through the resend options, the pauses after successive failures grow 5, 10, 20, 20
    // ms: doubled each time and capped at max.
    return ReporterOptions{.report_interval = 10ms,
                           .request_timeout = request_timeout,
                           .resend = BackOffOptions{.initial = 5ms, .multiplier = 2, .max = 20ms}};
  }

  // Reports events [from, to), waiting out "event queue is full" (the strand drains it at once).
  static void Report(PushgatewayReporter& reporter, int from, int to) {
    // ReportEvent is retried until it succeeds, because a full queue refuses at once. An ASSERT
    // inside this void helper ends only the helper, and "<< i" names the event that never got in.
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(testing::WaitFor([&] { return reporter.ReportEvent(Event(i)).ok(); }, kDeadline)) << i;
    }
  }

  // Declared first so it is destroyed last, after reporter_, which keeps a pointer to it through
  // options.loop.
  HttpPostLoop loop_;
  std::shared_ptr<testing::CapturingLogger> log_;
  ConfigurationImpl config_;
  ValueContext values_;
  States states_;
  // Declared last so it is destroyed first, while the loop, configuration, value context and
  // observer it points to still exist.
  std::unique_ptr<PushgatewayReporter> reporter_;
};

TEST_F(PushgatewayOutageTest, AFaultyGatewayCostsNoThreadsOrDescriptorsAndLosesNothingOnceItRecovers) {
  // status is 0 for modes that never send an answer, so it goes unused for them.
  const struct {
    const char* name;
    Mode mode;
    int status;
  } cases[] = {
      {"hangs", Mode::kHang, 0},
      {"dribbles", Mode::kDribble, 0},
      {"hangs up", Mode::kHangUp, 0},
      {"refuses with 500", Mode::kAnswer, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh gateway per case starts its request, connection and delivery counts from zero. It is
    // destroyed at the end of the iteration, after the reporter has been reset.
    TestGateway gateway;
    gateway.Set(c.mode, c.status);
    Config settings;
    settings.Address = gateway.Address();
    // Four events make a full batch, so the warm-up below sends one batch at once.
    settings.EventQueueSize = 4;
    PushgatewayReporter& reporter = NewReporter(settings, Quick());

    // Warm up: the loop's thread and the executor's workers are there before counting.
    Report(reporter, 0, 4);
    // A second request means the first POST failed and a resend started, so every thread and
    // descriptor of the failure path exists before the baseline is counted.
    ASSERT_TRUE(gateway.AwaitRequests(2));
    const int threads = testing::CountOwnThreads();
    const int fds = testing::CountEntries("/proc/self/fd");

    // 196 more events, far more than the queue holds, while every POST fails; Report retries
    // through the "queue is full" refusals.
    Report(reporter, 4, 200);
    ASSERT_TRUE(gateway.AwaitRequests(10));
    EXPECT_LE(testing::CountOwnThreads(), threads) << testing::ThreadNames();
    // One POST in flight at most: its socket on each side.
    EXPECT_LE(testing::CountEntries("/proc/self/fd"), fds + 2);
    // The gateway never saw two connections open at the same time.
    EXPECT_EQ(gateway.MaxOpen(), 1);
    // Every POST ended at its limit (100 ms), generously measured.
    EXPECT_LT(gateway.LongestConnection(), 3s);
    // No mode here accepts a batch, so nothing counts as delivered yet.
    EXPECT_TRUE(gateway.Delivered().empty());

    // The gateway recovers; everything kept during the outage must now arrive.
    gateway.Set(Mode::kAnswer, 200);
    ASSERT_TRUE(gateway.AwaitDelivered(200));
    // Two transitions are expected: failing, then working again.
    ASSERT_TRUE(testing::WaitFor([&] { return states_.Seen().size() >= 2; }, kDeadline));
    // A POST that timed out may have reached the gateway; only batches it took count as delivered.
    EXPECT_EQ(gateway.Delivered(), Names(0, 200));
    EXPECT_EQ(reporter.DroppedEvents(), 0u);
    const auto seen = states_.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].first);
    EXPECT_FALSE(seen[0].second.empty());
    EXPECT_FALSE(seen[1].first);
    // Exactly one warning for the whole outage, not one per failed POST, and exactly one recovery
    // line.
    EXPECT_EQ(log_->Count("WARN [EventReporter][Pushgateway] sending events fails, keeping them to send again: "), 1u);
    EXPECT_EQ(log_->Count("INFO [EventReporter][Pushgateway] sending events works again; 0 events dropped meanwhile"),
              1u);
    // Each event is announced once, however often it was sent. The last batch's
    // lines follow its POST's start, so the gateway may hold it a moment before.
    EXPECT_TRUE(testing::WaitFor([&] { return log_->Count("new config event: ") >= 200u; }, kDeadline));
    // Checked again after the wait, so more than 200 lines would also fail.
    EXPECT_EQ(log_->Count("new config event: "), 200u);

    // The reporter is destroyed and reset before this iteration's gateway goes out of scope. The
    // observer and log are cleared so the next case counts from zero.
    ASSERT_TRUE(reporter.Destroy().ok());
    reporter_.reset();
    states_.Clear();
    log_->Clear();
  }
}

// With the gateway refusing every batch, the bounded backlog must drop its oldest events, count
// them and warn once.
TEST_F(PushgatewayOutageTest, AFullBacklogDropsTheOldestCountsThemAndSaysSoOnce) {
  const struct {
    const char* name;
    int backlog_size;
    std::int64_t backlog_bytes;
    std::size_t most_delivered;  // the backlog, and a batch in flight when it filled
  } cases[] = {
      {"by count", 6, 0, 6}, {"by bytes", 1000, 1, 3},  // no two events fit: the newest alone stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestGateway gateway;
    // Refusing from the start sends every event into the backlog.
    gateway.Set(Mode::kAnswer, 500);
    Config settings;
    settings.Address = gateway.Address();
    settings.EventQueueSize = 2;
    settings.EventBacklogSize = c.backlog_size;
    settings.EventBacklogBytes = c.backlog_bytes;
    PushgatewayReporter& reporter = NewReporter(settings, Quick());
    // The dropped-events counter lives in values_, which outlives every case in this loop, so the
    // case measures the increase from this starting value.
    const auto context_dropped = events::DroppedEventsOf(values_);
    const std::uint64_t dropped_before = context_dropped->load();

    // Forty events overflow both bounds in either case.
    Report(reporter, 0, 40);
    ASSERT_TRUE(testing::WaitFor([&] { return reporter.DroppedEvents() > 0; }, kDeadline));
    // The last event is in the backlog before the gateway comes back.
    ASSERT_TRUE(testing::WaitFor([&] { return gateway.Requests() >= 3; }, kDeadline));
    gateway.Set(Mode::kAnswer, 200);
    ASSERT_TRUE(testing::WaitFor([&] { return states_.Seen().size() >= 2; }, kDeadline));
    // Every event has been either delivered or dropped, and no timer is left armed, before the
    // totals are read.
    ASSERT_TRUE(testing::WaitFor(
        [&] { return gateway.Delivered().size() + reporter.DroppedEvents() == 40u && !reporter.TimerArmed(); },
        kDeadline));

    const auto delivered = gateway.Delivered();
    ASSERT_FALSE(delivered.empty());
    // The newest event survives; dropping takes the oldest.
    EXPECT_EQ(delivered.back(), "f39");
    // In order, none twice; the oldest gave way, so the newest arrived.
    for (std::size_t i = 1; i < delivered.size(); ++i) {
      // substr(1) strips the leading "f", so "f7" compares as 7; the numbers must rise strictly,
      // for example f33 then f39.
      EXPECT_LT(std::stoi(delivered[i - 1].substr(1)), std::stoi(delivered[i].substr(1))) << i;
    }
    // Never more than the backlog plus one in-flight batch could hold.
    EXPECT_LE(delivered.size(), c.most_delivered);
    EXPECT_EQ(log_->Count("WARN [EventReporter][Pushgateway] event backlog is full"), 1u);
    // The context's metrics show the count.
    EXPECT_EQ(context_dropped->load() - dropped_before, reporter.DroppedEvents());
    // A metrics reporter on the same value context renders the counter's whole value, not this
    // case's increase, because earlier cases added to it too.
    prometheus::PrometheusReporter metrics;
    InitContext ctx;
    ctx.Config = &config_;
    ctx.ValueCtx = &values_;
    ASSERT_TRUE(metrics.Init(ctx).ok());
    EXPECT_THAT(metrics.Render(), ::testing::HasSubstr("# TYPE corvane_events_dropped_total counter\n"
                                                       "corvane_events_dropped_total " +
                                                       std::to_string(context_dropped->load()) + "\n"));
    // The recovery line carries the same number of dropped events that the reporter reports.
    EXPECT_EQ(log_->Count("INFO [EventReporter][Pushgateway] sending events works again; " +
                          std::to_string(reporter.DroppedEvents()) + " events dropped meanwhile"),
              1u);

    ASSERT_TRUE(reporter.Destroy().ok());
    reporter_.reset();
    states_.Clear();
    log_->Clear();
  }
}

TEST_F(PushgatewayOutageTest, AnIdleReporterHasNoTimerArmed) {
  TestGateway gateway;
  Config settings;
  settings.Address = gateway.Address();
  settings.EventQueueSize = 3;
  PushgatewayReporter& reporter = NewReporter(settings, Quick());
  // Straight after Init, with nothing reported, no timer is armed.
  EXPECT_FALSE(reporter.TimerArmed());

  // A partial batch arms the flush timer; once it is sent, nothing stays armed.
  Report(reporter, 0, 1);
  ASSERT_TRUE(gateway.AwaitDelivered(1));
  // Both conditions are needed: the flush timer has been disarmed and the loop has no POST left
  // open.
  EXPECT_TRUE(testing::WaitFor([&] { return !reporter.TimerArmed() && loop_.InFlight() == 0; }, kDeadline));

  // A full batch goes at once; a failure arms the resend pause, and the recovery disarms it.
  gateway.Set(Mode::kAnswer, 503);
  // Three events fill a queue of three, so this batch goes at once and meets the 503.
  Report(reporter, 1, 4);
  ASSERT_TRUE(testing::WaitFor([&] { return states_.Seen().size() == 1; }, kDeadline));
  // The observer is told failing, together with the exact cause.
  EXPECT_EQ(states_.Seen()[0], std::make_pair(true, std::string("gateway answered HTTP 503")));
  gateway.Set(Mode::kAnswer, 200);
  ASSERT_TRUE(gateway.AwaitDelivered(4));
  EXPECT_TRUE(testing::WaitFor([&] { return !reporter.TimerArmed() && loop_.InFlight() == 0; }, kDeadline));
  // After recovery the gateway holds f0 to f3 in order; the failed batch was resent, not lost.
  EXPECT_EQ(gateway.Delivered(), Names(0, 4));
}

TEST_F(PushgatewayOutageTest, DestroyTriesOnceAndCountsWhatItCouldNotSend) {
  TestGateway gateway;
  gateway.Set(Mode::kHang);
  Config settings;
  settings.Address = gateway.Address();
  settings.EventQueueSize = 2;
  // Each POST is limited to 300 ms here, so Destroy's wait is bounded by a few of those limits.
  PushgatewayReporter& reporter = NewReporter(settings, Quick(300ms));
  // With a queue of two, five events make two full batches plus one left over, and the first POST
  // hangs.
  Report(reporter, 0, 5);
  ASSERT_TRUE(gateway.AwaitRequests(1));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(reporter.Destroy().ok());
  // The POST in flight and one final try, each within its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The gateway hangs, so no event was delivered and all five are counted as dropped.
  EXPECT_EQ(reporter.DroppedEvents(), 5u);
  EXPECT_TRUE(log_->Contains("WARN [EventReporter][Pushgateway] 5 events could not be sent before stopping"));
}

// Both backlog bounds default to non-zero limits, and Verify rejects a negative value with a
// message that names the field and the value.
TEST(PushgatewayConfigTest, TheBacklogBoundsHaveDefaultsAndRefuseNegatives) {
  Config settings;
  settings.SetDefault();
  EXPECT_EQ(settings.EventBacklogSize, 10'000);
  EXPECT_EQ(settings.EventBacklogBytes, 8 * 1024 * 1024);
  EXPECT_TRUE(settings.Verify().ok());

  settings.EventBacklogSize = -1;
  ASSERT_FALSE(settings.Verify().ok());
  EXPECT_EQ(settings.Verify().error().message(), "eventBacklogSize must not be negative, got -1");
  // The count is made valid again so the error on the byte bound is the one that is reported.
  settings.EventBacklogSize = 5;
  settings.EventBacklogBytes = -2;
  ASSERT_FALSE(settings.Verify().ok());
  EXPECT_EQ(settings.Verify().error().message(), "eventBacklogBytes must not be negative, got -2");
}

TEST(HttpPostLoopTest, ReadsAnswersOfEveryShapeAndEndsEveryPostOnce) {
  const struct {
    const char* name;
    std::string answer;  // written whole, then the connection is closed
    std::string error;   // the start of the expected error; empty: an answer
    int status;
    std::string body;
  } cases[] = {
      {"sized", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", "", 201, "ok"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "", 200,
       "2\r\nok\r\n0\r\n\r\n"},
      {"to the close", "HTTP/1.0 500 Oops\r\n\r\nbroken", "", 500, "broken"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok", "read: unexpected EOF", 0, ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "read: malformed HTTP answer", 0, ""},
      {"nothing", "", "read: connection closed before an answer", 0, ""},
  };
  // One loop serves every case, so InFlight dropping to 0 each time shows each POST was finished
  // and released.
  HttpPostLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bound to loopback with port 0, so the kernel picks a free port, which getsockname reads
    // back.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string request;
    // Reads until the body "hello" is seen or the peer stops, then writes the whole answer and
    // closes. request is read only after join, so the two threads never touch it at once.
    std::thread server([&] {
      const int conn = ::accept(listener, nullptr, nullptr);
      char buffer[4096];
      while (request.find("hello") == std::string::npos) {
        const ssize_t n = ::recv(conn, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      (void)::send(conn, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
      ::close(conn);
    });

    // The callback may run on the loop's own thread, so the answer is handed over through a mutex
    // and a condition variable.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<HttpPostLoop::Answer> answers;
    ASSERT_TRUE(loop.Post({.host = "127.0.0.1",
                           .port = ntohs(address.sin_port),
                           .path = "/events",
                           .headers = {{"X-Corvane-Token", "t"}},
                           .body = "hello"},
                          std::chrono::steady_clock::now() + kDeadline,
                          [&](HttpPostLoop::Answer answer) {
                            std::lock_guard lock(mu);
                            answers.push_back(std::move(answer));
                            cv.notify_all();
                          })
                    .ok());
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return !answers.empty(); }));
    }
    server.join();
    ::close(listener);
    // The exact bytes on the wire: request line, Host with port, Content-Length 5, the custom
    // header, then "Connection: close".
    EXPECT_EQ(request, "POST /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                           "\r\nContent-Length: 5\r\nX-Corvane-Token: t\r\nConnection: close\r\n\r\nhello");
    ASSERT_TRUE(testing::WaitFor([&] { return loop.InFlight() == 0; }, kDeadline));
    std::lock_guard lock(mu);
    // Exactly one callback per POST, whether it ended with an answer or with an error.
    ASSERT_EQ(answers.size(), 1u);
    // Only the start of the error is fixed; what follows may vary. The next line makes sure answer
    // cases carry no error at all.
    EXPECT_EQ(answers[0].error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(answers[0].error.empty(), c.error.empty());
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_EQ(answers[0].body, c.body);
  }
}

}  // namespace
}  // namespace corvane::pushgateway
