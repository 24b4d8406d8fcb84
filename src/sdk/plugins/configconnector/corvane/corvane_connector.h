// The "corvane" configuration connector: the file and group flows' road to the
// configuration centre over gRPC.
//
// It turns connector records into the service's messages, takes connections
// from a connection manager of its own (only the "config" cluster), calls the
// service with the token and a request id as metadata, classifies the answer by
// its response code, reports each outcome to the manager and maps the answer
// back. It is also that manager's connection creator. It never retries: the
// flows do. Every call has a deadline (the context's ConfigCallDeadlines), so a
// centre that freezes without closing the connection fails the call.
//
//   RegisterCorvaneConfigConnector();   // once at program start, before any configuration tree
//   auto connector = plugins.GetPluginAs<ConfigConnector>(TypeConfigConnector, "corvane");
//   auto answer = (*connector)->GetConfigFile(request);
//   if (answer.ok() && answer->Code == kNotFoundResource) ...
#pragma once

#include <grpcpp/grpcpp.h>

#include <set>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "sdk/contracts/configconnector/config_connector.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_context.h"
#include "sdk/contracts/configconnector/config_connector.h"
#include "sdk/model/health_board.h"
#include "sdk/network/connection_manager.h"
#include "sdk/plugins/common/grpc_call.h"
#include "sdk/plugins/common/grpc_dial.h"
#include "sdk/plugins/configconnector/corvane/centre_return.h"
#include "sdk/plugins/configconnector/corvane/connector_settings.h"

namespace v1 {
class ClientWatchConfigFileRequest;
}  // namespace v1

namespace corvane::configconnector {

inline constexpr std::string_view kCorvaneConnectorName = "corvane";

using plugincommon::kReadyWaitTimeout;
using plugincommon::kRequestIdHeader;
using plugincommon::kTokenHeader;

// Watch calls in flight, so that they can be ended before the server answers.
class InFlightWatches {
 public:
  // Registers a call about to start; false once the watches were cancelled.
  bool Enter(grpc::ClientContext* context);
  void Leave(grpc::ClientContext* context);
  // Ends the calls in flight and refuses every later one.
  void CancelAll();

 private:
  Mutex mu_;
  std::set<grpc::ClientContext*> calls_ GUARDED_BY(mu_);
  bool cancelled_ GUARDED_BY(mu_) = false;
};

class CorvaneConnector final : public PluginBase, public ConfigConnector, public ConnCreator {
 public:
  CorvaneConnector() = default;
  ~CorvaneConnector() override;

  PluginType Type() const override { return TypeConfigConnector; }
  std::string Name() const override { return std::string(kCorvaneConnectorName); }
  bool IsEnable(const Configuration& config) const override { return EnabledOutsideAgentMode(config); }
  SDKStatus Init(InitContext& ctx) override;
  // Ends waiting calls with "SDK context has destroyed" and the connection manager.
  SDKStatus Destroy() override;

  SDKResult<ConfigFileResponse> GetConfigFile(ConfigFileRecord& request) override;
  bool GetConfigFileAsync(const ConfigFileRecord& request, FileDone done) override;
  void CancelPulls() override { pulls_.CancelAll(); }
  SDKResult<ConfigFileResponse> WatchConfigFiles(const std::vector<std::shared_ptr<ConfigFileRecord>>& files) override;
  bool WatchConfigFilesAsync(const std::vector<std::shared_ptr<ConfigFileRecord>>& files, WatchDone done) override;
  bool WatchFilesAsync(std::shared_ptr<const WatchedFiles> files, WatchDone done) override;
  SDKResult<ConfigFileResponse> CreateConfigFile(const ConfigFileRecord& file) override;
  SDKResult<ConfigFileResponse> UpdateConfigFile(const ConfigFileRecord& file) override;
  SDKResult<ConfigFileResponse> PublishConfigFile(const ConfigFileRecord& file) override;
  SDKResult<ConfigGroupResponse> GetConfigGroup(const ConfigGroup& group) override;
  bool GetConfigGroupAsync(const ConfigGroup& group, GroupDone done) override;
  bool RetryPause(const RunContext& run, std::chrono::nanoseconds pause) override;
  void RetryPauseThen(std::chrono::nanoseconds pause, const std::shared_ptr<TaskGroup>& calls,
                      std::function<void()> resume) override;

  // Ends held watch calls now and refuses later ones (the file flow is going away).
  void CancelWatches() override { watches_.CancelAll(); }

  // Dials a plain-text gRPC channel; on the first connection it also learns the client's address.
  Result<std::unique_ptr<ClosableConn>> CreateConnection(const std::string& address, Duration timeout,
                                                         ClientInfo& client_info) override;

 private:
  struct CallDescription;
  static const CallDescription kGroupListCall;  // both group listings, blocking and not
  template <typename Request, typename Response>
  struct Call;

  SDKStatus WaitReady();
  // Ready wait, connection, metadata and request log of a call about to be sent.
  template <typename Request, typename Response>
  SDKResult<std::shared_ptr<Call<Request, Response>>> StartCall(const CallDescription& described, Request request);
  // Sends a watch held by the centre; `check` vets its answer before `done` hears it.
  void StartWatch(v1::ClientWatchConfigFileRequest request, std::function<SDKStatus(const ConfigFileResponse&)> check,
                  WatchDone done);
  // The outcome reported to the manager and mapped to an answer or an error.
  template <typename Request, typename Response>
  SDKResult<Response> FinishCall(Call<Request, Response>& call, const grpc::Status& status);
  template <typename Request, typename Response, typename Method>
  SDKResult<Response> Invoke(const CallDescription& described, const Request& request, Method method);

  RunContext run_;
  CorvaneConnectorConfig settings_;
  std::string token_;
  ConfigCallDeadlines deadlines_;
  // How long the channel to an address stays open once no connection uses it.
  Duration connection_idle_timeout_ = plugincommon::kDefaultChannelIdleTimeout;
  std::unique_ptr<ConnectionManager> conn_manager_;
  std::atomic<bool> ready_logged_{false};
  plugincommon::ReadyLatch ready_latch_;
  InFlightWatches watches_;
  InFlightWatches pulls_;  // asynchronous pulls, ended early when the file flow goes
  std::unique_ptr<CentreReturn> centre_return_;
  // The context's failure states: the centre unreachable, the token refused.
  std::shared_ptr<HealthBoard> health_;
};

// Registers the connector (and the configConnector type's interface check) in
// the plugin registry; call at program start.
void RegisterCorvaneConfigConnector();

}  // namespace corvane::configconnector
