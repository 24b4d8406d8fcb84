// The file flow's writes to the centre (create, update, publish), the configuration
// flow composing the file and group flows, and the flow over the real gRPC connector.
#include "file_flow_fixture.h"

namespace corvane::configuration {
namespace {

using namespace file_flow_testing;  // NOLINT(google-build-using-namespace): the bench this file tests on

TEST_F(FileFlowTest, CreateUpdatePublishCheckNamesAndReportCodes) {
  Flow();
  auto create = [&](const std::string& ns, const std::string& group, const std::string& name) {
    return flow_->CreateConfigFile(ns, group, name, "body");
  };
  auto update = [&](const std::string& ns, const std::string& group, const std::string& name) {
    return flow_->UpdateConfigFile(ns, group, name, "body");
  };
  auto publish = [&](const std::string& ns, const std::string& group, const std::string& name) {
    return flow_->PublishConfigFile(ns, group, name);
  };
  const std::vector<
      std::pair<std::string, std::function<SDKStatus(const std::string&, const std::string&, const std::string&)>>>
      ops = {{"create", create}, {"update", update}, {"publish", publish}};

  struct Invalid {
    std::string ns, group, name, cause;
  };
  for (const auto& [verb, op] : ops) {
    SCOPED_TRACE(verb);
    const std::size_t writes_before = connector_->Writes().size();
    for (const Invalid& c :
         {Invalid{"ns", "", "f", "fileGroup cannot be empty"}, Invalid{"", "", "", "namespace connot be empty"},
          Invalid{"ns", "g", "", "fileName cannot be empty"}}) {
      auto st = op(c.ns, c.group, c.name);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error()->ErrorCode(), ErrCodeAPIInvalidArgument);
      EXPECT_EQ(st.error()->Detail(), "");
      EXPECT_EQ(st.error()->Cause().Message(), c.cause);
    }
    EXPECT_EQ(connector_->Writes().size(), writes_before) << "invalid names never reach the centre";

    connector_->SetWriteAnswer(Answer(400001));
    auto refused = op("ns", "g", "f");
    ASSERT_FALSE(refused.ok());
    const std::string text = fmt::format(
        "failed to {} config file. namespace = ns, fileGroup = g, fileName = f, response code = 400001", verb);
    EXPECT_EQ(refused.error()->ErrorCode(), ErrCodeInternalError);
    EXPECT_EQ(refused.error()->Detail(), text);
    EXPECT_FALSE(refused.error()->Cause().present());
    EXPECT_TRUE(lines_->Contains("INFO [Config] " + text));

    const SDKErrorPtr transport = NewSDKError(ErrCodeNetworkError, nullptr, "down");
    connector_->SetWriteAnswer(Fail(transport));
    auto failed = op("ns", "g", "f");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), transport) << "the connector's error, unchanged";

    connector_->SetWriteAnswer(Answer(configconnector::kExecuteSuccess));
    EXPECT_TRUE(op("ns", "g", "f").ok());
  }
  const auto writes = connector_->Writes();
  ASSERT_EQ(writes.size(), 9u);
  EXPECT_EQ(writes[0].first, "create");
  EXPECT_EQ(writes[0].second.GetContent(), "body");
  EXPECT_EQ(writes[3].first, "update");
  EXPECT_EQ(writes[3].second.GetContent(), "body");
  EXPECT_EQ(writes[6].first, "publish");
  EXPECT_EQ(writes[6].second.GetContent(), "");
  EXPECT_EQ(writes[6].second.FileName, "f");
}

// The composed flow serves files and groups and stops both tasks.
TEST_F(FileFlowTest, ConfigFlowComposesFileAndGroupFlows) {
  connector_->SetRelease("a.yaml", Released("a", 1));
  auto flow = NewConfigFlow(connector_, {}, config_, {}, timings_);
  ASSERT_TRUE(flow.ok());
  auto file = (*flow)->GetConfigFile({.Namespace = kNs, .FileGroup = kGroup, .FileName = "a.yaml", .Subscribe = true});
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)->GetContent(), "a");
  EXPECT_TRUE((*flow)->GetConfigGroup(kNs, kGroup).ok());
  AwaitWatchCalls(1);
  (*flow)->Destroy();
  EXPECT_TRUE(connector_->CancelRequested());

  // A cache directory that cannot be made fails the whole flow.
  corvane::testing::WriteFile(dir_ / "not-a-dir", "x");
  config_.GetConfigFile().GetLocalCache().SetPersistDir(dir_ / "not-a-dir");
  auto failed = NewConfigFlow(connector_, {}, config_, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error()->ErrorCode(), ErrCodeAPIInvalidConfig);
}

// The file flow over the real gRPC connector against the fake centre: a
// subscribed file is fetched, watched, and its next release arrives as a change.
TEST(FileFlowEndToEnd, ReleaseOnTheCentreReachesTheFileObject) {
  corvane::testing::FakeConfigCentre centre;
  centre.SetWatchHold(std::chrono::milliseconds(200));
  centre.Release(corvane::testing::FakeConfigCentre::File(kNs, kGroup, "e2e.yaml", "k: 1", 1));
  FlowOverGrpc bench(centre);
  ASSERT_TRUE(bench.flow);
  auto file = bench.Subscribe("e2e.yaml");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->GetContent(), "k: 1");
  auto changes = file->AddChangeListenerWithChannel();
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return !centre.Calls("WatchConfigFiles").empty(); }, kDeadline));

  centre.Release(corvane::testing::FakeConfigCentre::File(kNs, kGroup, "e2e.yaml", "k: 2", 2));
  auto change = changes->GetFor(kDeadline);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->ChangeType, Modified);
  EXPECT_EQ(change->OldValue, "k: 1");
  EXPECT_EQ(change->NewValue, "k: 2");
  EXPECT_EQ(file->GetContent(), "k: 2");

  const auto& watch = centre.Calls("WatchConfigFiles").front().RequestAs<v1::ClientWatchConfigFileRequest>();
  ASSERT_EQ(watch.watch_files_size(), 1);
  EXPECT_EQ(watch.watch_files(0).file_name().value(), "e2e.yaml");
  EXPECT_EQ(watch.watch_files(0).version().value(), 1u);

  // Without a cancellable watch the held call ends with the centre's hold;
  // the joined task sends nothing after that.
  bench.flow->Destroy();
  const std::size_t watches = centre.Calls("WatchConfigFiles").size();
  centre.Release(corvane::testing::FakeConfigCentre::File(kNs, kGroup, "e2e.yaml", "k: 3", 3));
  EXPECT_EQ(centre.Calls("WatchConfigFiles").size(), watches);
  EXPECT_EQ(file->GetContent(), "k: 2");
  EXPECT_TRUE(bench.connector->Destroy().ok());
}

// A release whose pull failed after the watch announced it must still arrive:
// the failed pull may not count as knowing the release, or the next watch
// claims it and the centre never announces it again.
TEST(FileFlowEndToEnd, AReleaseWhosePullFailedArrivesOnceTheCentreAnswers) {
  using corvane::testing::FakeConfigCentre;
  struct Failure {
    const char* name;
    std::function<grpc::Status(v1::ConfigClientResponse&)> answer;
  };
  const Failure failures[] = {
      {"transport error", [](auto&) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "centre restarting"); }},
      {"server error code",
       [](auto& answer) {
         answer = FakeConfigCentre::Answer(500000, "boom");
         return grpc::Status::OK;
       }},
      {"OK without a file",
       [](auto& answer) {
         answer = FakeConfigCentre::Answer(200000, "ok");
         return grpc::Status::OK;
       }},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    FakeConfigCentre centre;
    centre.SetWatchHold(std::chrono::milliseconds(200));
    centre.Release(FakeConfigCentre::File(kNs, kGroup, "app.yaml", "k: 1", 1));
    FlowOverGrpc bench(centre, /*fallback_to_local_cache=*/false);
    ASSERT_TRUE(bench.flow);
    auto file = bench.Subscribe("app.yaml");
    ASSERT_TRUE(file);
    ASSERT_EQ(file->GetContent(), "k: 1");
    ASSERT_TRUE(corvane::testing::WaitFor([&] { return !centre.Calls("WatchConfigFiles").empty(); }, kDeadline));

    // Every attempt of the pull that follows the announcement fails; later pulls get the release.
    auto failures_left = std::make_shared<std::atomic<int>>(kPullConfigMaxRetryTimes);
    const auto released = FakeConfigCentre::File(kNs, kGroup, "app.yaml", "k: 2", 2);
    centre.OnGetConfigFile([failures_left, released, &failure](auto&, const auto&, auto& answer) {
      if (failures_left->fetch_sub(1) > 0) return failure.answer(answer);
      answer = FakeConfigCentre::Answer(200000, "ok", &released);
      return grpc::Status::OK;
    });
    centre.Release(released);
    EXPECT_TRUE(corvane::testing::WaitFor([&] { return file->GetContent() == "k: 2"; }, kDeadline))
        << "the file stayed at " << file->GetContent();
    EXPECT_LE(failures_left->load(), 0) << "the failing pull took place";
    bench.flow->Destroy();
    EXPECT_TRUE(bench.connector->Destroy().ok());
  }
}

}  // namespace
}  // namespace corvane::configuration
