#include "sdk/plugins/configconnector/corvane/corvane_connector.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>

#include "corvane/config/configuration.h"
#include "corvane/config/server_services.h"
#include "corvane/log.h"
#include "grpc_config_api.grpc.pb.h"
#include "sdk/model/clock.h"
#include "sdk/network/request_id.h"
#include "sdk/contracts/registry.h"
#include "sdk/plugins/common/grpc_dial.h"
#include "sdk/plugins/configconnector/corvane/message_mapping.h"

namespace corvane::configconnector {

struct CorvaneConnector::CallSpec {
  std::string_view op_key;
  std::string_view request_id_prefix;
  std::string_view connection_failure;  // detail when no connection could be had, filled with the key
  bool log_request = true;
  bool is_watch = false;  // held open by the server; ended early by CancelWatches
};

namespace {

using Stub = v1::CorvaneConfigGRPC::Stub;
using GrpcConfigConn = plugincommon::GrpcStubConn<v1::CorvaneConfigGRPC>;

constexpr std::string_view kFailToGetConnection = "fail to get connection, opKey {}";
constexpr std::string_view kFailedToGetConnection = "failed to get connection, opKey: {}";


// Configuration content and data keys never reach a log, and error details
// end up in logs: both see messages with those fields masked.
void MaskSecrets(google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  if (auto* tag = dynamic_cast<v1::ConfigFileTag*>(&message)) {
    if (tag->key().value() == kDataKeyTag) tag->mutable_value()->set_value("");
    return;
  }
  const google::protobuf::Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        MaskSecrets(*reflection->MutableRepeatedMessage(&message, field, i));
      }
    } else if (field->name() == "content") {
      auto* content = dynamic_cast<google::protobuf::StringValue*>(reflection->MutableMessage(&message, field));
      if (content != nullptr && !content->value().empty()) content->set_value("******");
    } else {
      MaskSecrets(*reflection->MutableMessage(&message, field));
    }
  }
}

std::unique_ptr<google::protobuf::Message> Masked(const google::protobuf::Message& message) {
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  MaskSecrets(*copy);
  return copy;
}

std::string ToJson(const google::protobuf::Message& message) {
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(*Masked(message), &out).ok()) return "";
  return out;
}

std::string ToText(const google::protobuf::Message& message) { return Masked(message)->ShortDebugString(); }

ConfigFileResponse ToFileResponse(const v1::ConfigClientResponse& response) {
  ConfigFileResponse out;
  out.Code = response.code().value();
  out.Message = response.info().value();
  out.File = FromClientConfigFileInfo(response.has_configfile() ? &response.configfile() : nullptr);
  return out;
}

v1::ConfigFile ToConfigFileMessage(const ConfigFile& file) {
  v1::ConfigFile message;
  message.mutable_name()->set_value(file.FileName);
  message.mutable_namespace_()->set_value(file.Namespace);
  message.mutable_group()->set_value(file.FileGroup);
  message.mutable_content()->set_value(file.GetContent());
  return message;
}

}  // namespace

CorvaneConnector::~CorvaneConnector() { (void)Destroy(); }

SDKStatus CorvaneConnector::Init(InitContext& ctx) {
  if (auto st = PluginBase::Init(ctx); !st.ok()) return st;
  const ConfigConnectorConfigImpl& connector_config = ctx.Config->GetConfigFile().GetConfigConnectorConfig();
  if (const auto* settings = connector_config.GetPlugin().GetPluginConfigAs<CorvaneConnectorConfig>(kCorvaneConnectorName)) {
    settings_ = *settings;
  }
  settings_.SetDefault();
  token_ = connector_config.GetToken();

  auto manager = NewConfigConnectionManager(*ctx.Config, ctx.ValueCtx);
  if (!manager.ok()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidConfig, manager.error(), "fail to create config connectionManager"));
  }
  conn_manager_ = std::move(*manager);
  if (connector_config.GetProtocol() == kCorvaneConnectorName) {
    log::Base()->Infof("set {} plugin as connectionCreator", kCorvaneConnectorName);
    conn_manager_->SetConnCreator(this);
  }
  return {};
}

SDKStatus CorvaneConnector::Destroy() {
  run_.Destroy();
  if (conn_manager_) conn_manager_->Destroy();
  return {};
}

bool InFlightWatches::Enter(grpc::ClientContext* context) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  calls_.insert(context);
  return true;
}

void InFlightWatches::Leave(grpc::ClientContext* context) {
  std::lock_guard lock(mu_);
  calls_.erase(context);
}

void InFlightWatches::CancelAll() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  for (auto* context : calls_) context->TryCancel();
}

SDKStatus CorvaneConnector::WaitReady() {
  if (!conn_manager_) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "config connector is not initialized"));
  return plugincommon::WaitReady(run_, *conn_manager_, ready_logged_, [this] {
    log::Base()->Infof("{}, waitDiscover: config service is ready", GetSDKContextID());
  });
}

template <typename Request, typename Response, typename Method>
SDKResult<Response> CorvaneConnector::Invoke(const CallSpec& call, const Request& request, Method method) {
  if (auto st = WaitReady(); !st.ok()) return Fail(st.error());
  const auto start = clock::Now();
  auto acquired = conn_manager_->GetConnection(call.op_key, ClusterTypeConfig);
  if (!acquired.ok()) {
    return Fail(NewSDKError(ErrCodeNetworkError, acquired.error(), "{}",
                            fmt::format(fmt::runtime(call.connection_failure), call.op_key)));
  }
  const std::shared_ptr<Connection> conn = std::move(*acquired);
  plugincommon::ConnectionRelease release(conn, call.op_key);
  const ConnID& conn_id = conn->GetConnID();
  const std::string conn_text = conn->String();

  const std::string request_id = NewRequestID(call.request_id_prefix);
  grpc::ClientContext context;  // no deadline: a watch is held open by the server
  context.AddMetadata(kTokenHeader, token_);
  context.AddMetadata(kRequestIdHeader, request_id);

  const auto logger = log::Base();
  const bool debug = logger->IsLevelEnabled(log::DebugLog);
  if (debug && call.log_request) {
    logger->Debugf("request to send is {}, opKey {}, connID {}", ToJson(request), call.op_key, conn_text);
  }

  Response response;
  const auto* grpc_conn = dynamic_cast<const GrpcConfigConn*>(conn->Conn());
  const std::shared_ptr<Stub> stub = grpc_conn != nullptr ? grpc_conn->GetStub() : nullptr;
  grpc::Status status;
  if (!stub) {
    status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection is closed");
  } else if (call.is_watch && !watches_.Enter(&context)) {
    status = grpc::Status(grpc::StatusCode::CANCELLED, "watch cancelled");
  } else {
    status = ((*stub).*method)(&context, request, &response);
    if (call.is_watch) watches_.Leave(&context);
  }
  const auto elapsed = std::chrono::duration_cast<Duration>(clock::Now() - start);
  if (!status.ok()) {
    conn_manager_->ReportFail(ErrorCodeRpcError, elapsed, conn_id);
    conn_manager_->ReportConnectionDown(conn_id);
    return Fail(NewSDKError(
        ErrCodeNetworkError,
        ErrorCause::Text(plugincommon::RpcErrorText(status)),
        "fail to {}, request {}, reason is fail to send request, reqID {}, server {}", call.op_key,
        ToText(request), request_id, conn_text));
  }
  if (debug) logger->Debugf("response recv is {}, opKey {}, connID {}", ToJson(response), call.op_key, conn_text);

  const std::uint32_t code = response.code().value();
  if (code == kExecuteSuccess || code == kDataNoChange || code == kNotFoundResource) {
    conn_manager_->ReportSuccess(ConvertServerErrorToRpcError(code), elapsed, conn_id);
    return response;
  }
  conn_manager_->ReportFail(ErrCodeServerError, elapsed, conn_id);
  return Fail(NewSDKErrorWithServerInfo(ErrCodeServerException, nullptr, code, response.info().value(),
                                        "fail to {}, request {}, server code {}, reason {}, server {}", call.op_key,
                                        ToText(request), code, response.info().value(), conn_text));
}

SDKResult<ConfigFileResponse> CorvaneConnector::GetConfigFile(ConfigFile& request) {
  static constexpr CallSpec kSpec{"GetConfigFile", "1", kFailToGetConnection};
  auto response = Invoke<v1::ClientConfigFileInfo, v1::ConfigClientResponse>(kSpec, ToClientConfigFileInfo(request),
                                                                             &Stub::GetConfigFile);
  if (!response.ok()) return Fail(response.error());
  return ToFileResponse(*response);
}

SDKResult<ConfigFileResponse> CorvaneConnector::WatchConfigFiles(const std::vector<std::shared_ptr<ConfigFile>>& files) {
  static constexpr CallSpec kSpec{"WatchConfigFiles", "9", kFailToGetConnection, true, true};
  v1::ClientWatchConfigFileRequest request;
  for (const auto& file : files) *request.add_watch_files() = ToClientConfigFileInfo(*file);
  auto response = Invoke<v1::ClientWatchConfigFileRequest, v1::ConfigClientResponse>(kSpec, request,
                                                                                    &Stub::WatchConfigFiles);
  if (!response.ok()) return Fail(response.error());
  return ToFileResponse(*response);
}

SDKResult<ConfigFileResponse> CorvaneConnector::CreateConfigFile(const ConfigFile& file) {
  static constexpr CallSpec kSpec{"CreateConfigFile", "10", kFailedToGetConnection};
  auto response = Invoke<v1::ConfigFile, v1::ConfigClientResponse>(kSpec, ToConfigFileMessage(file),
                                                                   &Stub::CreateConfigFile);
  if (!response.ok()) return Fail(response.error());
  return ToFileResponse(*response);
}

SDKResult<ConfigFileResponse> CorvaneConnector::UpdateConfigFile(const ConfigFile& file) {
  static constexpr CallSpec kSpec{"UpdateConfigFile", "11", kFailedToGetConnection};
  auto response = Invoke<v1::ConfigFile, v1::ConfigClientResponse>(kSpec, ToConfigFileMessage(file),
                                                                   &Stub::UpdateConfigFile);
  if (!response.ok()) return Fail(response.error());
  return ToFileResponse(*response);
}

SDKResult<ConfigFileResponse> CorvaneConnector::PublishConfigFile(const ConfigFile& file) {
  static constexpr CallSpec kSpec{"PublishConfigFile", "12", kFailedToGetConnection};
  v1::ConfigFileRelease release;
  release.mutable_namespace_()->set_value(file.Namespace);
  release.mutable_group()->set_value(file.FileGroup);
  release.mutable_file_name()->set_value(file.FileName);
  auto response = Invoke<v1::ConfigFileRelease, v1::ConfigClientResponse>(kSpec, release, &Stub::PublishConfigFile);
  if (!response.ok()) return Fail(response.error());
  return ToFileResponse(*response);
}

SDKResult<ConfigGroupResponse> CorvaneConnector::GetConfigGroup(const ConfigGroup& group) {
  static constexpr CallSpec kSpec{"GetConfigGroup", "12", kFailedToGetConnection, /*log_request=*/false};
  auto response = Invoke<v1::ConfigFileGroupRequest, v1::ConfigClientListResponse>(
      kSpec, ToConfigFileGroupRequest(group), &Stub::GetConfigFileMetadataList);
  if (!response.ok()) return Fail(response.error());
  auto mapped = FromConfigClientListResponse(*response);
  if (!mapped.ok()) return Fail(NewSDKError(ErrCodeServerException, nullptr, "{}", mapped.error().message()));
  return std::move(*mapped);
}

Result<std::unique_ptr<ClosableConn>> CorvaneConnector::CreateConnection(const std::string& address, Duration timeout,
                                                                         ClientInfo& client_info) {
  return plugincommon::CreateGrpcConnection<v1::CorvaneConfigGRPC>(address, timeout, settings_.MaxCallRecvMsgSize,
                                                                   client_info);
}

void RegisterCorvaneConfigConnector() {
  RegisterConfigConnectorType();
  static const CorvaneConnectorConfig sample;
  RegisterConfigurablePlugin([] { return std::make_unique<CorvaneConnector>(); }, &sample);
}

}  // namespace corvane::configconnector
