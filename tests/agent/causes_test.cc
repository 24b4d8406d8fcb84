// How the agent names why a release could not be had, and how the client
// library's failure states reach its log: once when they start, once when they end.
#include <gtest/gtest.h>

#include <string>

#include "agent/logger/logger.h"
#include "agent/subscribe/failure_cause.h"
#include "agent/subscribe/health_log.h"
#include "agent/subscribe/mirror_state.h"
#include "support/test_support.h"

namespace corvane::agent::subscribe {
namespace {

// Builds a FetchFailure from the code, the server's numeric code, the cause and an optional full
// text. A default FetchFailure is described as "no release received".
FetchFailure F(ErrCode code, std::uint32_t server_code, std::string cause, std::string text = {}) {
  return FetchFailure{.Code = code, .ServerCode = server_code, .Cause = std::move(cause), .Text = std::move(text)};
}

// A network error keeps only the part of its cause after "because" and reads as "centre
// unreachable". A DeadlineExceeded network error and an API time-out both read as "time-out".
// Server exceptions are told apart by their server code, and an invalid response prints its Text
// unchanged.
TEST(FailureCause, NamesWhatAnOperatorActsOn) {
  struct Case {
    FetchFailure failure;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "no release received"},
      {F(ErrCodeNetworkError, 0,
         "fail to connect to 127.0.0.1:1, timeout is 501ms, service is {...}, because dial 127.0.0.1:1: not "
         "connected within 500ms: connect 127.0.0.1:1: Connection refused"),
       "centre unreachable: dial 127.0.0.1:1: not connected within 500ms: connect 127.0.0.1:1: Connection refused"},
      {F(ErrCodeNetworkError, 0, "rpc error: code = DeadlineExceeded desc = Deadline Exceeded"),
       "time-out: rpc error: code = DeadlineExceeded desc = Deadline Exceeded"},
      {F(ErrCodeAPITimeoutError, 0, "fail to do GetConfigFile after retry 3 times"),
       "time-out: fail to do GetConfigFile after retry 3 times"},
      {F(ErrCodeServerException, 401000, "unauthorized"), "unauthorized (401000): the centre refuses the token"},
      {F(ErrCodeServerException, 403001, "forbidden"), "refused by the centre's policy (403001)"},
      {F(ErrCodeServerException, 404000, "no such namespace"), "not found on the centre (404000)"},
      {F(ErrCodeServerException, 500000, "store down"), "the centre failed (500000): store down"},
      {F(ErrCodeInvalidResponse, 0, "odd", "Corvane-1013(ErrCodeInvalidResponse): odd"),
       "Corvane-1013(ErrCodeInvalidResponse): odd"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeFetchFailure(c.failure), c.expected) << c.failure.Cause;
  EXPECT_EQ(DescribeWriteOutcome(persistence::WriteOutcome::kRejected), "refused by its check command");
}

class HealthLogTest : public ::testing::Test {
 protected:
  std::string Log() const { return testing::ReadFile(log_); }
  // Counts matches that may overlap, because the search resumes one character after each match.
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Members are initialised in declaration order, and each depends on the one before: log_ needs
  // dir_, logger_ needs log_, and health_ needs logger_.
  testing::TempDir dir_;
  std::string log_ = dir_ / "agent.log";
  logger::Logger logger_{logger::NewConfig("", {[](logger::Config& c) { c.LogPrintTag = false; }}), log_};
  HealthLog health_{logger_};
};

// Two contexts losing the same centre, each retrying: one WARN with the
// cause, and one INFO only once both have it back.
TEST_F(HealthLogTest, OneWarnWhenAStateStartsAndOneInfoWhenItEnds) {
  // Each NewSource is a separate reporter. A state is failing while any source has it on, so the
  // WARN comes with the first source that turns it on and the INFO only when the last one turns it
  // off. Retries that repeat the change add no lines.
  auto files = health_.NewSource();
  auto groups = health_.NewSource();
  const HealthChange down{HealthState::kCentreUnreachable, true,
                          "fail to connect to h:1, because dial h:1: connect h:1: Connection refused"};
  for (int retry = 0; retry < 3; ++retry) {
    files->OnChange(down);
    groups->OnChange(down);
  }
  files->OnChange({HealthState::kCentreUnreachable, false, ""});
  EXPECT_TRUE(health_.Failing(HealthState::kCentreUnreachable));
  groups->OnChange({HealthState::kCentreUnreachable, false, ""});
  EXPECT_FALSE(health_.Failing(HealthState::kCentreUnreachable));

  const std::string log = Log();
  EXPECT_EQ(Count(log, "\tWARN\t"), 1) << log;
  EXPECT_NE(log.find("configuration centre unreachable, files are not kept in step until it is back: dial h:1: "
                     "connect h:1: Connection refused"),
            std::string::npos)
      << log;
  EXPECT_EQ(Count(log, "\tINFO\t"), 1) << log;
  EXPECT_LT(log.find("\tWARN\t"), log.find("configuration centre reachable again")) << log;

  // A context that goes away takes its state with it, without a line.
  groups->OnChange({HealthState::kUnauthorized, true, "server code 401000"});
  groups.reset();
  EXPECT_FALSE(health_.Failing(HealthState::kUnauthorized));
  EXPECT_EQ(Count(Log(), "\tINFO\t"), 1);
}

// STATUS names what is not in step, with the cause; all in step it reads as before.
TEST(MirrorStateStatus, NamesFilesNotReleasedAndFailing) {
  // While every file is in step, StatusText gives a count of mirrored files. Once any file is not
  // released, failing or refused, it lists each of these groups with its keys and causes. The last
  // error stays in the text even after every file is back in step.
  MirrorState state;
  state.NoteWrite(true, "ns#g#a");
  state.RecordApplied("ns#g#a", {.path = "/tmp/a", .version = 1, .md5 = "m"});
  EXPECT_EQ(state.StatusText(), "1 files mirrored");
  state.RecordNotReleased("ns#g#x");
  state.NoteWrite(false, "ns#g#b");
  state.RecordFailure("ns#g#b", "write", "permission denied");
  state.RecordRefused("ns#g#c", "refused by its check command");
  EXPECT_EQ(state.StatusText(),
            "1 in step, 1 not released: ns#g#x; 1 failing: ns#g#b (permission denied); 1 refused: ns#g#c (refused by "
            "its check command); last error: writing ns#g#b failed");
  // Bringing the three other keys back gives four distinct keys in step, hence the count of 4.
  for (const char* key : {"ns#g#x", "ns#g#b", "ns#g#c"}) {
    state.NoteWrite(true, key);
    state.RecordApplied(key, {.path = "/tmp/x", .version = 1, .md5 = "m"});
  }
  EXPECT_EQ(state.StatusText(), "4 files mirrored; last error: writing ns#g#b failed");
}

}  // namespace
}  // namespace corvane::agent::subscribe
