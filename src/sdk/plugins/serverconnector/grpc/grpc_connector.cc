/*
 * Implements the gRPC server connector's unary calls and its lifecycle. Register, deregister and
 * heartbeat each build a v1::Instance from their request and go through CallInstanceRpc. That
 * helper borrows a "discover" connection from the connection manager, attaches the token, a
 * request id and a deadline, and calls the stub method named in an InstanceCallDescription. It
 * then reports timing and outcome back to the manager. ReportClient follows the same path inline,
 * with its own result rules. Init records the manager under manager_mu_, replays server arrivals
 * queued before it and builds the DiscoverConnector that Start launches; Destroy tears these down,
 * and only its first call does any work.
 */
#include "sdk/plugins/serverconnector/grpc/grpc_connector.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <chrono>

#include "corvane/base/mutex.h"
#include "corvane/config/configuration.h"
#include "corvane/config/server_services.h"
#include "corvane/log.h"
#include "grpcapi.grpc.pb.h"
#include "sdk/contracts/registry.h"
#include "sdk/model/clock.h"
#include "sdk/network/request_id.h"
#include "sdk/plugins/common/grpc_call.h"
#include "sdk/plugins/common/grpc_dial.h"
#include "sdk/plugins/serverconnector/grpc/grpc_discover_stream.h"

namespace corvane::serverconnector {
namespace {

using DiscoveryConn = plugincommon::GrpcStubConn<v1::CorvaneGRPC>;

// Operation key under which ReportClient asks the manager for its connection and names it in
// errors.
constexpr std::string_view kReportClientOp = "ReportClient";

// Used only for log and error texts: a failed conversion yields an empty string instead of an
// error, so rendering can never fail a call.
std::string ToJson(const google::protobuf::Message& message) {
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(message, &out).ok()) return "";
  return out;
}

// The client type is always SDK; one StatInfo is appended per request entry, in request order, so
// an empty StatInfos sends no stat at all.
v1::Client ToClientMessage(const ReportClientRequest& request, const std::string& host) {
  v1::Client client;
  client.mutable_id()->set_value(request.ID);
  client.mutable_host()->set_value(host);
  client.set_type(v1::Client::SDK);
  client.mutable_version()->set_value(request.Version);
  for (const StatInfo& info : request.StatInfos) {
    v1::StatInfo* stat = client.add_stat();
    stat->mutable_target()->set_value(info.Target);
    stat->mutable_port()->set_value(info.Port);
    stat->mutable_path()->set_value(info.Path);
    stat->mutable_protocol()->set_value(info.Protocol);
  }
  return client;
}

// What every instance call names: the service, the address and the token.
template <typename Request>
v1::Instance InstanceKeyMessage(const Request& request) {
  v1::Instance instance;
  instance.mutable_service()->set_value(request.Service);
  instance.mutable_namespace_()->set_value(request.Namespace);
  instance.mutable_host()->set_value(request.Host);
  instance.mutable_port()->set_value(static_cast<std::uint32_t>(request.Port));
  instance.mutable_service_token()->set_value(request.ServiceToken);
  return instance;
}

// Each optional field is set only when the request holds a value, so absent options leave their
// wrappers unset in the message; metadata is copied key by key.
v1::Instance ToInstanceMessage(const InstanceRegisterRequest& request) {
  v1::Instance instance = InstanceKeyMessage(request);
  if (request.InstanceId) instance.mutable_id()->set_value(*request.InstanceId);
  if (request.Protocol) instance.mutable_protocol()->set_value(*request.Protocol);
  if (request.Version) instance.mutable_version()->set_value(*request.Version);
  if (request.Priority) instance.mutable_priority()->set_value(static_cast<std::uint32_t>(*request.Priority));
  if (request.Weight) instance.mutable_weight()->set_value(static_cast<std::uint32_t>(*request.Weight));
  for (const auto& [key, value] : request.Metadata) (*instance.mutable_metadata())[key] = value;
  if (request.Healthy) instance.mutable_healthy()->set_value(*request.Healthy);
  if (request.Isolate) instance.mutable_isolate()->set_value(*request.Isolate);
  if (request.InstanceLocation) {
    auto* location = instance.mutable_location();
    location->mutable_region()->set_value(request.InstanceLocation->Region);
    location->mutable_zone()->set_value(request.InstanceLocation->Zone);
    location->mutable_campus()->set_value(request.InstanceLocation->Campus);
  }
  // A TTL turns on a heartbeat health check: TTL 5 gives type HEARTBEAT with ttl 5, and without a
  // TTL no health check is sent.
  if (request.TTL) {
    auto* check = instance.mutable_health_check();
    check->set_type(v1::HealthCheck::HEARTBEAT);
    check->mutable_heartbeat()->mutable_ttl()->set_value(static_cast<std::uint32_t>(*request.TTL));
  }
  return instance;
}

// An empty InstanceID leaves the id unset, so the message then carries only the key fields.
v1::Instance ToInstanceMessage(const InstanceDeRegisterRequest& request) {
  v1::Instance instance = InstanceKeyMessage(request);
  if (!request.InstanceID.empty()) instance.mutable_id()->set_value(request.InstanceID);
  return instance;
}

using InstanceRpc = grpc::Status (v1::CorvaneGRPC::Stub::*)(grpc::ClientContext*, const v1::Instance&, v1::Response*);

// Binds one instance operation to its connection op key, request id prefix, stub method and two
// format strings. The trailing comments give each string's placeholder order, which
// CallInstanceRpc's arguments must match because the strings are formatted at runtime, not checked
// at compile time.
struct InstanceCallDescription {
  std::string_view op_key;
  std::string_view prefix;
  InstanceRpc rpc;
  std::string_view call_failure;  // request, reqID, server
  std::string_view server_error;  // request, code, info, server
};

// Its rpc pointer doubles as the marker by which CallInstanceRpc recognises a registration.
constexpr InstanceCallDescription kRegisterCall{
    "RegisterInstance", reqIDPrefixRegisterInstance, &v1::CorvaneGRPC::Stub::RegisterInstance,
    "fail to registerInstance, request {}, reason is fail to send request, reqID {}, server {}",
    "fail to registerInstance, request {}, server code {}, reason {}, server {}"};
constexpr InstanceCallDescription kDeregisterCall{
    "DeregisterInstance", reqIDPrefixDeregisterInstance, &v1::CorvaneGRPC::Stub::DeregisterInstance,
    "fail to deregisterInstance, request {}, reason is fail to send request, reqID {}, server {}",
    "fail to deregisterInstance, request {}, server code {}, reason {}, server {}"};
constexpr InstanceCallDescription kHeartbeatCall{
    "InstanceHeartbeat", reqIDPrefixInstanceHeartbeat, &v1::CorvaneGRPC::Stub::Heartbeat,
    "fail to heartbeat, request {}, reason is fail to send request, reqID {}, server {}",
    "fail to heartbeat, request {}, server error code is {}, error is {}, server {}"};

// Calls `rpc` on the connection's stub; a connection closed under us answers UNAVAILABLE.
template <typename Message>
grpc::Status CallOnStub(const Connection& conn,
                        grpc::Status (v1::CorvaneGRPC::Stub::*rpc)(grpc::ClientContext*, const Message&, v1::Response*),
                        grpc::ClientContext& context, const Message& message, v1::Response& response) {
  // A connection not built by this connector fails the cast and, like a closed one whose stub is
  // null, gets an UNAVAILABLE status rather than a crash.
  const auto* grpc_conn = dynamic_cast<const DiscoveryConn*>(conn.Conn());
  const auto stub = grpc_conn != nullptr ? grpc_conn->GetStub() : nullptr;
  if (!stub) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection is closed");
  // Invokes the chosen stub method through the member pointer, blocking until the reply or the
  // context's deadline.
  return ((*stub).*rpc)(&context, message, &response);
}

// Every unary call has a deadline: a silent server must not hold the caller (and,
// for heartbeats, an executor worker) for ever.
void SetCallDeadline(grpc::ClientContext& context, Duration timeout) {
  // A zero or negative timeout sets no deadline; a timeout of 3s sets now plus 3s on the system
  // clock.
  if (timeout > Duration::zero()) context.set_deadline(std::chrono::system_clock::now() + timeout);
}

// One instance call on the "discover" cluster, as the three operations share it.
SDKResult<v1::Response> CallInstanceRpc(ConnectionManager& manager, const std::string& token, Duration timeout,
                                        const InstanceCallDescription& described, const v1::Instance& instance,
                                        const std::map<std::string, std::string>& header) {
  // Timing starts before the connection is acquired, so the reported elapsed time includes waiting
  // for a connection.
  const auto start = clock::Now();
  auto acquired = manager.GetConnection(described.op_key, ClusterTypeDiscover);
  if (!acquired.ok()) {
    return Fail(
        NewSDKError(ErrCodeNetworkError, acquired.error(), "fail to get connection, opKey {}", described.op_key));
  }
  const std::shared_ptr<Connection> conn = std::move(*acquired);
  // conn is held for the whole function; conn_id below is a reference into it and must not outlive
  // it.
  plugincommon::ConnectionRelease release(conn, described.op_key);
  const ConnID& conn_id = conn->GetConnID();
  const std::string request_id = NewRequestID(described.prefix);
  grpc::ClientContext context;
  context.AddMetadata(plugincommon::kTokenHeader, token);
  context.AddMetadata(plugincommon::kRequestIdHeader, request_id);
  // Caller headers go after the token and request id; gRPC metadata is a multimap, so a repeated
  // key adds a value rather than replacing one.
  for (const auto& [key, value] : header) context.AddMetadata(key, value);
  SetCallDeadline(context, timeout);
  v1::Response response;
  const grpc::Status status = CallOnStub(*conn, described.rpc, context, instance, response);
  const auto elapsed = std::chrono::duration_cast<Duration>(clock::Now() - start);
  // A transport failure both records a failed call and marks the connection down in the manager.
  if (!status.ok()) {
    manager.ReportFail(ErrorCodeRpcError, elapsed, conn_id);
    manager.ReportConnectionDown(conn_id);
    return Fail(NewSDKError(ErrCodeNetworkError, ErrorCause::Text(plugincommon::RpcErrorText(status)),
                            fmt::runtime(described.call_failure), ToJson(instance), request_id, conn_id.Address));
  }
  // The transport worked here, so the manager gets a success whose rpc code is derived from the
  // server's answer code.
  const std::uint32_t code = response.code().value();
  manager.ReportSuccess(ConvertServerErrorToRpcError(code), elapsed, conn_id);
  // Registering an instance that is already there is not a failure.
  const bool existed = described.rpc == kRegisterCall.rpc && code == v1::ExistedResource;
  // The class of the code decides: any code whose quotient by RetCodeDivFactor equals
  // SuccessRetCode passes. ExistedResource on a registration also passes, whatever its class.
  if (code / RetCodeDivFactor != SuccessRetCode && !existed) {
    const std::string info = response.info().value();
    // The request is rendered for failures only: as JSON it costs more than the call's own encoding.
    return Fail(NewServerSDKError(code, info, nullptr, fmt::runtime(described.server_error), ToJson(instance), code,
                                  info, conn_id.Address));
  }
  // The whole response is returned so RegisterInstance can read the instance id and the answer
  // code.
  return response;
}

}  // namespace

// Only registration forwards caller headers; deregister and heartbeat pass an empty map.
SDKResult<InstanceRegisterResponse> GrpcConnector::RegisterInstance(const InstanceRegisterRequest& request,
                                                                    const std::map<std::string, std::string>& header) {
  if (auto st = WaitReady(); !st.ok()) return Fail(st.error());
  auto response = CallInstanceRpc(*GetConnectionManager(), token_, CallTimeout(request.Timeout), kRegisterCall,
                                  ToInstanceMessage(request), header);
  if (!response.ok()) return Fail(response.error());
  // Existed is true exactly when the server answered ExistedResource, which CallInstanceRpc let
  // through as success.
  return InstanceRegisterResponse{response->instance().id().value(), response->code().value() == v1::ExistedResource};
}

SDKStatus GrpcConnector::DeregisterInstance(const InstanceDeRegisterRequest& request) {
  if (auto st = WaitReady(); !st.ok()) return st;
  auto response = CallInstanceRpc(*GetConnectionManager(), token_, CallTimeout(request.Timeout), kDeregisterCall,
                                  ToInstanceMessage(request), {});
  if (!response.ok()) return Fail(response.error());
  return {};
}

SDKStatus GrpcConnector::Heartbeat(const InstanceHeartbeatRequest& request) {
  if (auto st = WaitReady(); !st.ok()) return st;
  auto response = CallInstanceRpc(*GetConnectionManager(), token_, CallTimeout(request.Timeout), kHeartbeatCall,
                                  ToInstanceMessage(request), {});
  if (!response.ok()) return Fail(response.error());
  return {};
}

// A request timeout of 2s wins; an absent or non-positive one falls back to api_timeout_, which
// may itself leave the call without a deadline.
Duration GrpcConnector::CallTimeout(std::optional<Duration> own) const {
  return own && *own > Duration::zero() ? *own : api_timeout_;
}

// Destroy's status is dropped; if Destroy already ran, this call returns at once.
GrpcConnector::~GrpcConnector() { (void)Destroy(); }

SDKStatus GrpcConnector::Init(InitContext& ctx) {
  if (auto st = PluginBase::Init(ctx); !st.ok()) return st;
  const ServerConnectorConfigImpl& connector_config = ctx.Config->GetGlobal().GetServerConnector();
  if (const auto* settings = connector_config.GetPlugin().GetPluginConfigAs<NetworkConfig>(kGrpcConnectorName)) {
    settings_ = *settings;
  }
  // SetDefault runs after the optional plugin settings are copied, so it fills whatever they left
  // unset.
  settings_.SetDefault();
  token_ = connector_config.GetToken();
  api_timeout_ = ctx.Config->GetGlobal().GetAPI().GetTimeout();

  std::vector<ServiceEventKey> pending;
  {
    MutexLock lock(manager_mu_);
    conn_manager_ = ctx.ConnManager;
    ctx_has_manager_ = ctx.ConnManager != nullptr;
    // Keys queued before Init are swapped out under the lock, so each is replayed once. The replay
    // happens below, outside the lock, so the manager is never called while manager_mu_ is held.
    if (conn_manager_ != nullptr) pending.swap(pending_updates_);
  }
  if (ctx.ConnManager != nullptr) {
    // The connector becomes the manager's connection creator only when the configured protocol is
    // "grpc"; installed_as_creator_ tells Destroy whether to undo that.
    if (connector_config.GetProtocol() == kGrpcConnectorName) {
      log::Base()->Infof("set {} plugin as connectionCreator", kGrpcConnectorName);
      ctx.ConnManager->SetConnCreator(this);
      installed_as_creator_ = true;
    }
    for (const ServiceEventKey& key : pending) ctx.ConnManager->UpdateServers(key);
  }

  // The DiscoverConnector is built even without a manager, but Start and handler registration
  // check ctx_has_manager_ and leave it unused then.
  DiscoverConnectorOptions options;
  options.SDKContextID = ctx.SDKContextID;
  options.AuthToken = token_;
  options.ConnManager = ctx.ConnManager;
  options.ValueCtx = ctx.ValueCtx;
  const ServerClusterConfigImpl& discover = ctx.Config->GetGlobal().GetSystem().GetDiscoverCluster();
  options.DiscoverKey = ServiceKey{discover.GetNamespace(), discover.GetService()};
  options.QueueSize = connector_config.GetRequestQueueSize();
  options.ConnectionIdleTimeout = connector_config.GetConnectionIdleTimeout();
  options.MessageTimeout = connector_config.GetMessageTimeout();
  // Building the factory also creates the process-wide anchor channel for gRPC's callback queue,
  // before any Discover stream starts.
  options.CreateClient = NewGrpcDiscoverStreamFactory();
  discover_ = std::make_unique<DiscoverConnector>(std::move(options));
  return {};
}

SDKStatus GrpcConnector::Start() {
  // Without a manager the update routines are never started.
  if (discover_ && ctx_has_manager_) discover_->StartUpdateRoutines();
  return {};
}

SDKStatus GrpcConnector::RegisterServiceHandler(const ServiceEventHandler& handler) {
  // The same error covers a destroyed connector and one initialised without a manager.
  if (!discover_ || !ctx_has_manager_) {
    return Fail(
        NewSDKError(ErrCodeInvalidStateError, nullptr, "RegisterServiceHandler: serverConnector has been destroyed"));
  }
  return discover_->RegisterServiceHandler(handler);
}

SDKStatus GrpcConnector::DeRegisterServiceHandler(const ServiceEventKey& key) {
  if (!discover_ || !ctx_has_manager_) {
    return Fail(
        NewSDKError(ErrCodeInvalidStateError, nullptr, "DeRegisterServiceHandler: serverConnector has been destroyed"));
  }
  return discover_->DeRegisterServiceHandler(key);
}

SDKStatus GrpcConnector::Destroy() {
  // Only the first call does the work: the destructor's call may come after
  // the context has freed the connection manager.
  const bool again = run_.IsDestroyed();
  run_.Destroy();
  if (again) return {};
  // Discovery is stopped before the manager it borrows connections from is destroyed.
  if (discover_) discover_->Destroy();
  ConnectionManager* manager = GetConnectionManager();
  if (manager == nullptr) return {};
  manager->Destroy();
  // The manager may outlive this plugin inside its context; it must not dial through a plugin that is gone.
  if (installed_as_creator_.exchange(false)) manager->SetConnCreator(nullptr);
  return {};
}

// Locked because Init may store the manager while other threads read it.
ConnectionManager* GrpcConnector::GetConnectionManager() const {
  MutexLock lock(manager_mu_);
  return conn_manager_;
}

// Before Init the key is queued for Init to replay; afterwards it goes straight to the manager,
// outside the lock.
SDKStatus GrpcConnector::UpdateServers(const ServiceEventKey& key) {
  ConnectionManager* manager = nullptr;
  {
    MutexLock lock(manager_mu_);
    manager = conn_manager_;
    if (manager == nullptr) pending_updates_.push_back(key);
  }
  if (manager != nullptr) manager->UpdateServers(key);
  return {};
}

// A null manager means Init has not run; otherwise the shared helper waits on the manager through
// ready_latch_ and is handed the ready log line to print.
SDKStatus GrpcConnector::WaitReady() {
  ConnectionManager* manager = GetConnectionManager();
  if (manager == nullptr) {
    return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "server connector is not initialized"));
  }
  return plugincommon::WaitReady(run_, *manager, ready_latch_, has_printed_ready_, [this] {
    log::Base()->Infof("{}, waitDiscover: discover service is ready", GetSDKContextID());
  });
}

// Non-blocking counterpart of WaitReady: go is handed to the latch with kReadyWaitTimeout instead
// of the caller waiting.
void GrpcConnector::CallWhenReady(const std::shared_ptr<TaskGroup>& tasks, std::function<void()> go) {
  ConnectionManager* manager = GetConnectionManager();
  if (manager == nullptr) {
    (void)tasks->Post(std::move(go));  // the call itself says the connector is not initialized
    return;
  }
  ready_latch_.WhenReady(*manager, plugincommon::kReadyWaitTimeout, tasks, std::move(go));
}

SDKResult<ReportClientResponse> GrpcConnector::ReportClient(const ReportClientRequest& request) {
  if (auto st = WaitReady(); !st.ok()) return Fail(st.error());
  // WaitReady has already failed the call when the manager is null, so it is non-null here.
  ConnectionManager& manager = *GetConnectionManager();
  const auto start = clock::Now();
  auto acquired = manager.GetConnection(kReportClientOp, ClusterTypeDiscover);
  if (!acquired.ok()) {
    return Fail(
        NewSDKError(ErrCodeNetworkError, acquired.error(), "fail to get connection, opKey {}", kReportClientOp));
  }
  const std::shared_ptr<Connection> conn = std::move(*acquired);
  plugincommon::ConnectionRelease release(conn, kReportClientOp);
  const ConnID& conn_id = conn->GetConnID();
  // The text form is taken once and reused by every log and error line below.
  const std::string conn_text = conn->String();

  const std::string request_id = NewRequestID(reqIDPrefixReportClient);
  grpc::ClientContext context;
  context.AddMetadata(plugincommon::kTokenHeader, token_);
  context.AddMetadata(plugincommon::kRequestIdHeader, request_id);
  SetCallDeadline(context, CallTimeout(request.Timeout));

  // An empty host falls back to the IP held in the manager's client info.
  const std::string host = request.Host.empty() ? manager.GetClientInfo().GetIPString() : request.Host;
  const v1::Client client = ToClientMessage(request, host);
  const auto logger = log::Base();
  // The level is checked once, so the JSON rendering is paid only when debug logging is on.
  const bool debug = logger->IsLevelEnabled(log::DebugLog);
  if (debug) logger->Debugf("request to send is {}, opKey {}, connID {}", ToJson(client), kReportClientOp, conn_text);

  v1::Response response;
  const grpc::Status status = CallOnStub(*conn, &v1::CorvaneGRPC::Stub::ReportClient, context, client, response);
  const auto elapsed = std::chrono::duration_cast<Duration>(clock::Now() - start);
  if (!status.ok()) {
    manager.ReportFail(ErrorCodeRpcError, elapsed, conn_id);
    manager.ReportConnectionDown(conn_id);
    return Fail(NewSDKError(ErrCodeNetworkError, ErrorCause::Text(plugincommon::RpcErrorText(status)),
                            "fail to send request, opKey {}, reqID {}, connID {}", kReportClientOp, request_id,
                            conn_text));
  }
  if (debug) logger->Debugf("response recv is {}, opKey {}, connID {}", ToJson(response), kReportClientOp, conn_text);

  const std::uint32_t code = response.code().value();
  // ExecuteSuccess and CMDBNotFindHost both count as success.
  if (code != v1::ExecuteSuccess && code != v1::CMDBNotFindHost) {
    const std::string info = response.info().value();
    // Server exceptions count against the connection as failures; any other code is a user error,
    // reported to the manager as a successful exchange.
    if (code / RetCodeDivFactor == ServerExceptionRetCode) {
      manager.ReportFail(ErrCodeServerError, elapsed, conn_id);
      return Fail(NewSDKErrorWithServerInfo(ErrCodeServerException, nullptr, code, info,
                                            "fail to reportClient, server error code is {}, error is {}, connID {}",
                                            code, info, conn_text));
    }
    manager.ReportSuccess(ConvertServerErrorToRpcError(code), elapsed, conn_id);
    return Fail(NewSDKErrorWithServerInfo(ErrCodeServerUserError, nullptr, code, info,
                                          "fail to reportClient, server error code is {}, error is {}, connID {}", code,
                                          info, conn_text));
  }
  manager.ReportSuccess(ConvertServerErrorToRpcError(code), elapsed, conn_id);
  // A failing persist handler is only logged; the report still succeeds.
  if (request.PersistHandler) {
    if (auto persisted = request.PersistHandler(response); !persisted.ok()) {
      logger->Errorf("fail to persist client report response, err is {}", persisted.error()->Error());
    }
  }
  const v1::Client& answered = response.client();
  // Mode is the numeric value of the client type the server answered.
  return ReportClientResponse{
      .Mode = static_cast<int>(answered.type()),
      .Version = answered.version().value(),
      .Region = answered.location().region().value(),
      .Zone = answered.location().zone().value(),
      .Campus = answered.location().campus().value(),
  };
}

// Dials with the receive size and security settings fixed at Init; client_info is passed through
// for the dial to use and fill.
Result<std::unique_ptr<ClosableConn>> GrpcConnector::CreateConnection(const std::string& address, Duration timeout,
                                                                      ClientInfo& client_info) {
  return plugincommon::CreateGrpcConnection<v1::CorvaneGRPC>(address, timeout, settings_.MaxCallRecvMsgSize,
                                                             settings_.Security, client_info);
}

// call_once makes repeated registration harmless. The static sample lives for the whole process,
// so the registry may keep its address.
void RegisterGrpcServerConnector() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterServerConnectorType();
    static const NetworkConfig sample;
    RegisterConfigurablePlugin([] { return std::make_unique<GrpcConnector>(); }, &sample);
  });
}

}  // namespace corvane::serverconnector
