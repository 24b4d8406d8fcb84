// The engine's request records: filling, clearing, control parameters, the
// retry loop and the instance-change checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "corvane/config/configuration_impl.h"
#include "sdk/flow/data/instance_changes.h"
#include "sdk/flow/data/request_records.h"
#include "sdk/flow/data/retry_sync_call.h"
#include "support/fake_instances.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::corvane::testing::FakeInstance;
using ::corvane::testing::FakeServiceInstances;

// Each test starts from a configuration that has gone through Init and then SetDefault, in that
// order; the expectations below compare against whatever global.api values that configuration
// reports rather than fixed numbers.
class RequestRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Init();
    config_.SetDefault();
  }
  ConfigurationImpl config_;
};

// One pooled record is filled three times in a row (GetOne, GetOne with a source, then GetAll), so
// the test also shows that each Init call overwrites the trigger flags left by the call before it.
// For example, EnableDstRoute is true after GetOne and false after GetAll.
TEST_F(RequestRecordsTest, GetOneFillsTriggersLoadBalancingAndWritesControlParamsBack) {
  GetOneInstanceRequest request;
  request.Namespace = "Corvane";
  request.Service = "corvane.pushgateway";
  request.HashKey = "k";
  request.ReplicateCount = 2;
  request.LbPolicy = "maglev";
  request.Timeout = 300ms;  // its own time-out is kept; the retry count comes from global.api
  // Taken from the pool here and handed back at the end of the test, so every use of the record
  // happens while the test owns it.
  auto record = PoolGetCommonInstancesRequest(nullptr);
  InitByGetOneRequest(*record, request, config_);

  EXPECT_TRUE(record->DoLoadBalance);
  EXPECT_TRUE(record->Trigger.EnableDstInstances);
  EXPECT_TRUE(record->Trigger.EnableDstRoute);
  EXPECT_FALSE(record->Trigger.EnableSrcRoute);
  EXPECT_EQ(record->Criteria.HashKey, "k");
  EXPECT_EQ(record->Criteria.ReplicateInfo.Count, 2);
  EXPECT_EQ(record->LbPolicy, "maglev");
  EXPECT_EQ(record->CallResult.RetStatus, "success");
  EXPECT_EQ(record->ControlParam.Timeout, 300ms);
  EXPECT_EQ(record->ControlParam.MaxRetry, config_.GetGlobal().GetAPI().GetMaxRetryTimes());
  EXPECT_EQ(record->ControlParam.RetryInterval, config_.GetGlobal().GetAPI().GetRetryInterval());
  // The request itself is written back. RetryCount, left empty by the caller, now holds the
  // configured maximum, while the caller's 300 ms time-out stays as it was.
  ASSERT_TRUE(request.RetryCount.has_value());
  EXPECT_EQ(*request.RetryCount, config_.GetGlobal().GetAPI().GetMaxRetryTimes());
  EXPECT_EQ(*request.Timeout, 300ms);

  // A named source asks for its routing too.
  request.SourceService = ServiceInfo{"caller", "Production", {}};
  InitByGetOneRequest(*record, request, config_);
  EXPECT_TRUE(record->Trigger.EnableSrcRoute);
  EXPECT_EQ(record->SrcService, (ServiceKey{"Production", "caller"}));

  GetAllInstancesRequest all;
  all.Namespace = "Corvane";
  all.Service = "corvane.discover";
  InitByGetAllRequest(*record, all, config_);
  EXPECT_FALSE(record->DoLoadBalance);
  EXPECT_TRUE(record->FetchAll);
  EXPECT_FALSE(record->Trigger.EnableDstRoute);
  EXPECT_FALSE(record->Trigger.EnableSrcRoute);
  EXPECT_EQ(record->CallResult.APICall, ApiOperation::ApiGetAllInstances);
  // This request set no time-out, so the global.api time-out is written into it.
  EXPECT_EQ(*all.Timeout, config_.GetGlobal().GetAPI().GetTimeout());
  PoolPutCommonInstancesRequest(std::move(record));
}

// Clear resets FetchAll but keeps every router name in ChainEnable, setting each one back to true.
TEST_F(RequestRecordsTest, ClearingKeepsTheRouterSwitchesAndEnablesThemAll) {
  auto record = std::make_unique<CommonInstancesRequest>();
  record->RouteInfo.ChainEnable = {{"filterOnlyRouter", false}, {"nearbyBasedRouter", true}};
  record->FetchAll = true;
  record->Clear();
  EXPECT_FALSE(record->FetchAll);
  EXPECT_EQ(record->RouteInfo.ChainEnable,
            (std::map<std::string, bool>{{"filterOnlyRouter", true}, {"nearbyBasedRouter", true}}));
  EXPECT_EQ(ApiOperationName(ApiOperation::ApiProcessLoadBalance), "Router::ProcessLoadBalance");
}

// The delay is rounded down to a multiple of 50 ms and capped at 200 ms. For example, 49 ms gives
// 0, 120 ms gives 100, and 950 ms gives 200.
TEST(CallResultTest, DelayRangeCountsFiftyMillisecondStepsUpToTwoHundred) {
  APICallResult result;
  for (const auto& [delay, range] : std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>>{
           {0ms, 0ms}, {49ms, 0ms}, {120ms, 100ms}, {200ms, 200ms}, {950ms, 200ms}}) {
    result.Finish(nullptr, delay);
    EXPECT_EQ(result.DelayRange, range) << delay.count();
  }
  // A failed finish records "fail" and the error's own code.
  result.Finish(NewSDKError(ErrCodeAPITimeoutError, nullptr, "late"), 5ms);
  EXPECT_EQ(result.RetStatus, "fail");
  EXPECT_EQ(result.RetCode, ErrCodeAPITimeoutError);
}

// Network and server errors are retried up to max_retry extra times, and exhaustion yields an API
// time-out error whose cause is the last failure. A max_retry of -1 makes no call and gives a
// time-out with no cause. Other errors stop after one call and keep their code, as with invalid
// argument.
TEST(RetrySyncCallTest, RetriesOnlyNetworkAndServerFailures) {
  struct Case {
    int max_retry;
    std::vector<ErrCode> answers;  // 0 is success
    int want_calls;
    ErrCode want_code;
    bool want_cause;
  };
  const std::vector<Case> cases = {
      {-1, {0}, 0, ErrCodeAPITimeoutError, false},
      {0, {ErrCodeNetworkError}, 1, ErrCodeAPITimeoutError, true},
      {1, {ErrCodeNetworkError, ErrCodeNetworkError}, 2, ErrCodeAPITimeoutError, true},
      {1, {ErrCodeServerException, 0}, 2, ErrCodeSuccess, false},
      {3, {ErrCodeAPIInvalidArgument}, 1, ErrCodeAPIInvalidArgument, false},
  };
  for (const Case& c : cases) {
    int calls = 0;
    ControlParam param{.Timeout = 1s, .MaxRetry = c.max_retry, .RetryInterval = 1ms};
    auto result = RetrySyncCall<int>("heartbeat", ServiceKey{"ns", "svc"}, param, [&]() -> SDKResult<int> {
      // Answers are consumed in call order, so each list must hold at least want_calls entries.
      const ErrCode code = c.answers[static_cast<std::size_t>(calls++)];
      if (code == 0) return 7;
      return Fail(NewSDKError(code, nullptr, "answer {}", calls));
    });
    EXPECT_EQ(calls, c.want_calls) << c.max_retry;
    EXPECT_EQ(result.ok() ? ErrCodeSuccess : result.error()->ErrorCode(), c.want_code) << c.max_retry;
    // Only time-out results carry the retry summary checked here.
    if (!result.ok() && c.want_code == ErrCodeAPITimeoutError) {
      EXPECT_EQ(result.error()->Cause().present(), c.want_cause);
      EXPECT_THAT(result.error()->Detail(), ::testing::StartsWith("fail to do heartbeat after retry"));
    }
  }
}

// Instances are matched across the two lists by id. Here "a" is kept, "b" is kept, "c" is dropped
// and "d" is new.
TEST(InstanceChangesTest, AddedUpdatedAndDeletedById) {
  auto make = [](std::string id, std::string revision) {
    auto instance = FakeInstance::Make(std::move(id), "10.0.0.1", 80, 100);
    instance->revision = std::move(revision);
    return instance;
  };
  auto changed_port_same_revision = make("b", "r1");
  changed_port_same_revision->port = 81;
  auto old_list = FakeServiceInstances::Make({"ns", "svc"}, "v1", {make("a", "r1"), make("b", "r1"), make("c", "r1")});
  auto new_list =
      FakeServiceInstances::Make({"ns", "svc"}, "v2", {make("a", "r2"), changed_port_same_revision, make("d", "r1")});
  auto ids = [](const std::vector<InstancePtr>& instances) {
    std::vector<std::string> out;
    for (const auto& instance : instances) out.push_back(instance->GetId());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(CheckAddInstances(old_list.get(), new_list.get())), V{"d"});
  EXPECT_EQ(ids(CheckDeleteInstances(old_list.get(), new_list.get())), V{"c"});
  // Pairs are (old, new) and are reported only when the revision differs. So just "a" (r1 to r2)
  // appears here.
  const auto updated = CheckUpdateInstances(old_list.get(), new_list.get());
  ASSERT_EQ(updated.size(), 1U);  // "b" changed its port, not its revision
  EXPECT_EQ(updated[0].first->GetRevision(), "r1");
  EXPECT_EQ(updated[0].second->GetRevision(), "r2");

  // A null old list makes every new instance count as added, and a null new list makes every old
  // one count as deleted. Updates need both lists, and results follow the order of the list they
  // come from.
  EXPECT_EQ(ids(CheckAddInstances(nullptr, new_list.get())), (V{"a", "b", "d"}));
  EXPECT_TRUE(CheckAddInstances(old_list.get(), nullptr).empty());
  EXPECT_EQ(ids(CheckDeleteInstances(old_list.get(), nullptr)), (V{"a", "b", "c"}));
  EXPECT_TRUE(CheckDeleteInstances(nullptr, new_list.get()).empty());
  EXPECT_TRUE(CheckUpdateInstances(nullptr, new_list.get()).empty());
}

}  // namespace
}  // namespace corvane
