// A centre that vanishes without closing the connection (power loss, a
// partition) must fail a held watch call instead of leaving it waiting forever.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "grpc_config_api.grpc.pb.h"
#include "sdk/plugins/common/grpc_dial.h"
#include "support/fake_config_centre.h"
#include "support/freezing_proxy.h"
#include "support/test_support.h"

namespace corvane {
namespace {

TEST(Keepalive, AHeldWatchFailsWhenThePeerGoesDark) {
  testing::FakeConfigCentre centre;
  centre.SetWatchHold(std::chrono::minutes(10));
  testing::FreezingProxy proxy(centre.Port());

  auto channel = plugincommon::DialChannel(proxy.Address(), std::chrono::seconds(5), 1 << 20,
                                           {std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  ASSERT_TRUE(channel.ok()) << channel.error().message();
  auto stub = v1::CorvaneConfigGRPC::NewStub(*channel);

  std::atomic<bool> done{false};
  grpc::Status status;
  grpc::ClientContext context;  // no deadline, as the long-polling task sends it
  std::thread watcher([&] {
    v1::ClientWatchConfigFileRequest request;
    request.add_watch_files()->mutable_file_name()->set_value("f");
    v1::ConfigClientResponse response;
    status = stub->WatchConfigFiles(&context, request, &response);
    done = true;
  });
  ASSERT_TRUE(testing::WaitFor([&] { return !centre.Calls("WatchConfigFiles").empty(); }));
  proxy.Freeze();
  const bool ended = testing::WaitFor([&] { return done.load(); }, std::chrono::seconds(30));
  if (!ended) context.TryCancel();  // lets the call end so the thread can be joined
  watcher.join();
  EXPECT_TRUE(ended) << "the watch call hung on a dead peer";
  EXPECT_FALSE(status.ok());
}

}  // namespace
}  // namespace corvane
