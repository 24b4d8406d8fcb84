/*
 * Sends each connector operation to the configuration centre over gRPC and turns the reply into a
 * connector answer. StartCall prepares every call: it waits until the manager is ready, takes a
 * connection and sets the deadline, the token and a request id. The call then either blocks in
 * Invoke or runs on the stub's async API with a callback. FinishCall reports the outcome to
 * CentreReturn, the health board and the connection manager, then sorts the reply by its response
 * code. File and watch answers are checked against what was asked before the caller sees them.
 * Watches and async pulls register their client contexts in InFlightWatches so that they can be
 * cancelled.
 */
#include "sdk/plugins/configconnector/corvane/corvane_connector.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>

#include "common/md5.h"
#include "corvane/base/mutex.h"
#include "corvane/config/configuration.h"
#include "corvane/config/server_services.h"
#include "corvane/log.h"
#include "grpc_config_api.grpc.pb.h"
#include "sdk/contracts/registry.h"
#include "sdk/model/clock.h"
#include "sdk/network/request_id.h"
#include "sdk/plugins/common/grpc_dial.h"
#include "sdk/plugins/configconnector/corvane/message_mapping.h"

namespace corvane::configconnector {

// One constant per operation, declared static where it is used, because Call keeps only a
// reference to it until the call ends, async callbacks included. Fields are filled by position, so
// {kWatchOpKey, "9", kFailToGetConnection, true, true} turns on both the request log and the watch
// handling.
struct CorvaneConnector::CallDescription {
  std::string_view op_key;
  std::string_view request_id_prefix;
  std::string_view connection_failure;  // detail when no connection could be had, filled with the key
  // Whether StartCall logs the masked request at debug level; only kGroupListCall turns it off,
  // and the response is still logged.
  bool log_request = true;
  bool is_watch = false;  // held open by the server; ended early by CancelWatches
};

namespace {

using Stub = v1::CorvaneConfigGRPC::Stub;
using GrpcConfigConn = plugincommon::GrpcStubConn<v1::CorvaneConfigGRPC>;

// Passed through fmt::runtime in StartCall with the op key. GetConfigFile and watches use this
// text; create, update, publish and group listing use the other.
constexpr std::string_view kFailToGetConnection = "fail to get connection, opKey {}";
constexpr std::string_view kFailedToGetConnection = "failed to get connection, opKey: {}";

// Configuration content and data keys never reach a log, and error details
// end up in logs: both see messages with those fields masked.
void MaskSecrets(google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  // A tag carries no nested content: only the value of a data-key tag is blanked, and nothing else
  // in it is walked.
  if (auto* tag = dynamic_cast<v1::ConfigFileTag*>(&message)) {
    if (tag->key().value() == kDataKeyTag) tag->mutable_value()->set_value("");
    return;
  }
  // ListFields yields only fields that are set. Scalar fields are skipped and message fields are
  // walked recursively, so a secret nested at any depth is reached.
  const google::protobuf::Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // Each element of a repeated message field is masked, so the files listed in a watch request
    // are covered.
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

// Masks a copy: the message actually sent or returned keeps its content, and only logs and error
// texts see the masked one.
std::unique_ptr<google::protobuf::Message> Masked(const google::protobuf::Message& message) {
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  MaskSecrets(*copy);
  return copy;
}

// Returns an empty string when the JSON conversion fails, so a debug log never fails the call.
std::string ToJson(const google::protobuf::Message& message) {
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(*Masked(message), &out).ok()) return "";
  return out;
}

// The compact one-line form used in error details.
std::string ToText(const google::protobuf::Message& message) { return Masked(message)->ShortDebugString(); }

ConfigFileResponse ToFileResponse(const v1::ConfigClientResponse& response) {
  ConfigFileResponse out;
  out.Code = response.code().value();
  out.Message = response.info().value();
  // A reply without a file passes a null pointer, which FromClientConfigFileInfo receives as it
  // is.
  out.File = FromClientConfigFileInfo(response.has_configfile() ? &response.configfile() : nullptr);
  return out;
}

// Sets only the names and the content; the create and update calls send nothing else of the
// record.
v1::ConfigFile ToConfigFileMessage(const ConfigFileRecord& file) {
  v1::ConfigFile message;
  message.mutable_name()->set_value(file.FileName);
  message.mutable_namespace_()->set_value(file.Namespace);
  message.mutable_group()->set_value(file.FileGroup);
  message.mutable_content()->set_value(file.GetContent());
  return message;
}

// Compares the three names only, never the version, so an answer about a newer version of the same
// file still counts as the same file.
bool SameFile(const ConfigFileRecord& a, const ConfigFileRecord& b) {
  return a.Namespace == b.Namespace && a.FileGroup == b.FileGroup && a.FileName == b.FileName;
}

std::string FileText(const ConfigFileRecord& file) {
  // For example "default/app/a.yaml", which keeps the names apart in warnings and errors.
  return fmt::format("{}/{}/{}", file.Namespace, file.FileGroup, file.FileName);
}

// The centre moved backwards: it lost its state (or another centre answers),
// and since clients ignore versions lower than the one they hold, the file may
// stay behind until the centre catches up.
void WarnOnLowerVersion(std::uint64_t held, const ConfigFileRecord& answered) {
  // Equal versions are silent. Held 7 with answered 5 warns; held 7 with answered 7 or 9 does not.
  if (answered.Version >= held) return;
  log::Base()->Warnf("[Config] the centre reports version {} of {}, lower than the version {} held here",
                     answered.Version, FileText(answered), held);
}

// Refuses a release answer about another file than the one asked for, or whose
// plain content does not match its MD5: written under the requested name it
// would put the wrong bytes (and the other file's post command) in place. An
// encrypted release is checked once it is decrypted.
SDKStatus CheckFileAnswer(const ConfigFileRecord& request, const ConfigFileResponse& answer) {
  // Answers that are not success pass unchecked, and so do success answers without a file; the
  // caller reads Code, for example kNotFoundResource, itself.
  if (answer.Code != kExecuteSuccess || answer.File == nullptr) return {};
  const ConfigFileRecord& file = *answer.File;
  if (!SameFile(request, file)) {
    return Fail(NewSDKError(ErrCodeInvalidResponse, nullptr, "the centre answered for {} when asked for {}",
                            FileText(file), FileText(request)));
  }
  // The MD5 check is skipped for encrypted files and when the centre sent no MD5.
  if (!file.Encrypted && !file.Md5.empty() && !Md5Matches(file.SourceContent, file.Md5)) {
    return Fail(NewSDKError(ErrCodeInvalidResponse, nullptr, "the content of {} version {} does not match its MD5 {}",
                            FileText(file), file.Version, file.Md5));
  }
  // The warning is given only for an answer that passed both checks; request.Version is the
  // version held here.
  WarnOnLowerVersion(request.Version, file);
  return {};
}

// A watch answer names one of the watched files.
SDKStatus CheckWatchAnswer(const std::vector<std::shared_ptr<ConfigFileRecord>>& watched,
                           const ConfigFileResponse& answer) {
  if (answer.Code != kExecuteSuccess || answer.File == nullptr) return {};
  // Linear scan with the first match winning; a watch names each file once, so one match is
  // enough.
  for (const auto& file : watched) {
    if (SameFile(*file, *answer.File)) {
      WarnOnLowerVersion(file->Version, *answer.File);
      return {};
    }
  }
  return Fail(NewSDKError(ErrCodeInvalidResponse, nullptr, "the centre announced {}, which is not watched",
                          FileText(*answer.File)));
}

// The same check for the watch form whose names come from the entry's metadata and whose held
// version is kept beside it.
SDKStatus CheckWatchAnswer(const WatchedFiles& watched, const ConfigFileResponse& answer) {
  if (answer.Code != kExecuteSuccess || answer.File == nullptr) return {};
  const ConfigFileRecord& file = *answer.File;
  for (const auto& entry : watched) {
    const DefaultConfigFileMetadata& names = *entry.File;
    if (names.Namespace == file.Namespace && names.FileGroup == file.FileGroup && names.FileName == file.FileName) {
      WarnOnLowerVersion(entry.Version, file);
      return {};
    }
  }
  return Fail(
      NewSDKError(ErrCodeInvalidResponse, nullptr, "the centre announced {}, which is not watched", FileText(file)));
}

}  // namespace

// The status is dropped because a destructor cannot report it.
CorvaneConnector::~CorvaneConnector() { (void)Destroy(); }

SDKStatus CorvaneConnector::Init(InitContext& ctx) {
  // Settings come from the plugin section when there is one; SetDefault fills whatever is unset in
  // either case.
  if (auto st = PluginBase::Init(ctx); !st.ok()) return st;
  const ConfigConnectorConfigImpl& connector_config = ctx.Config->GetConfigFile().GetConfigConnectorConfig();
  if (const auto* settings =
          connector_config.GetPlugin().GetPluginConfigAs<CorvaneConnectorConfig>(kCorvaneConnectorName)) {
    settings_ = *settings;
  }
  settings_.SetDefault();
  token_ = connector_config.GetToken();
  deadlines_ = ctx.Timings.config_calls;
  health_ = HealthBoardOf(ctx.ValueCtx);
  connection_idle_timeout_ = connector_config.GetConnectionIdleTimeout();

  // The manager must exist before CentreReturn, whose address source keeps a raw pointer to it.
  // Destroy closes CentreReturn before destroying the manager, and centre_return_ is declared
  // after conn_manager_, so on destruction it also goes first.
  auto manager = NewConfigConnectionManager(*ctx.Config, ctx.ValueCtx);
  if (!manager.ok()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidConfig, manager.error(), "fail to create config connectionManager"));
  }
  conn_manager_ = std::move(*manager);
  centre_return_ = std::make_unique<CentreReturn>(
      [manager = conn_manager_.get()]() -> std::optional<std::string> {
        // Asks the manager which config-cluster instance it expects for an empty hash key; when
        // the manager cannot say, there is no address to probe this time.
        auto expected = manager->GetHashExpectedInstance(ClusterTypeConfig, "");
        if (!expected.ok()) return std::nullopt;
        return expected->Address;
      },
      [settings = settings_](const std::string& address) {
        return plugincommon::NewChannel(address, settings.MaxCallRecvMsgSize, plugincommon::kProductKeepalive,
                                        settings.Security);
      },
      ctx.Timings.centre_probe_interval);
  // The manager creates connections through this connector only when the configured protocol is
  // this connector's name.
  if (connector_config.GetProtocol() == kCorvaneConnectorName) {
    log::Base()->Infof("set {} plugin as connectionCreator", kCorvaneConnectorName);
    conn_manager_->SetConnCreator(this);
  }
  return {};
}

SDKStatus CorvaneConnector::Destroy() {
  // Ends the run first, so threads in the ready wait or in RetryPause return before the probe and
  // the manager go away.
  run_.Destroy();
  if (centre_return_) centre_return_->Close();
  if (conn_manager_) conn_manager_->Destroy();
  return {};
}

bool InFlightWatches::Enter(grpc::ClientContext* context) {
  MutexLock lock(mu_);
  // Checked and inserted under the same lock as CancelAll, so no call can register between the
  // cancellation and the sweep. Once cancelled, the set stays closed: nothing resets cancelled_.
  if (cancelled_) return false;
  calls_.insert(context);
  return true;
}

void InFlightWatches::Leave(grpc::ClientContext* context) {
  MutexLock lock(mu_);
  calls_.erase(context);
}

void InFlightWatches::CancelAll() {
  MutexLock lock(mu_);
  cancelled_ = true;
  // Each registered context is removed by Leave before its Call can be freed, so the sweep reaches
  // only contexts that are still alive.
  for (auto* context : calls_) context->TryCancel();
}

bool CorvaneConnector::RetryPause(const RunContext& run, std::chrono::nanoseconds pause) {
  // Before Init there is no CentreReturn, and the pause is a plain wait on the run.
  if (!centre_return_) return run.WaitFor(pause);
  return centre_return_->Pause(run, pause);
}

void CorvaneConnector::RetryPauseThen(std::chrono::nanoseconds pause, const std::shared_ptr<TaskGroup>& calls,
                                      std::function<void()> resume) {
  if (!centre_return_) {
    (void)calls->After(pause, std::move(resume));
    return;
  }
  centre_return_->PauseThen(pause, calls, std::move(resume));
}

SDKStatus CorvaneConnector::WaitReady() {
  // Calls before Init fail here instead of dereferencing a null manager.
  if (!conn_manager_)
    return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "config connector is not initialized"));
  return plugincommon::WaitReady(run_, *conn_manager_, ready_latch_, ready_logged_, [this] {
    log::Base()->Infof("{}, waitDiscover: config service is ready", GetSDKContextID());
  });
}

// One call from its connection to its answer; the connection is released with it.
template <typename Request, typename Response>
struct CorvaneConnector::Call {
  Call(const CallDescription& call_description, Request call_request)
      : described(call_description), request(std::move(call_request)) {}
  // Only a call that got a connection releases one; a call that failed to get one is freed without
  // a release.
  ~Call() {
    if (conn) conn->Release(described.op_key);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Refers to a static CallDescription, so it outlives every call, async ones included.
  const CallDescription& described;
  const Request request;
  Response response;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Stub> stub;  // null when the connection was closed meanwhile
  std::string conn_text;
  std::string request_id;
  grpc::ClientContext context;  // its deadline is set when the call starts
  // Taken when StartCall begins, so the elapsed time reported to the manager includes getting the
  // connection.
  clock::TimePoint start{};
  // Read once per call, so the response is logged under the same level decision as the request.
  bool debug = false;
};

template <typename Request, typename Response>
SDKResult<std::shared_ptr<CorvaneConnector::Call<Request, Response>>> CorvaneConnector::StartCall(
    const CallDescription& described, Request request) {
  if (auto st = WaitReady(); !st.ok()) return Fail(st.error());
  auto call = std::make_shared<Call<Request, Response>>(described, std::move(request));
  // The ready wait happens before this, so time spent waiting for readiness is not charged to the
  // connection.
  call->start = clock::Now();
  auto acquired = conn_manager_->GetConnection(described.op_key, ClusterTypeConfig);
  if (!acquired.ok()) {
    // A failed connection counts as a transport failure: CentreReturn starts probing, and the
    // health board marks the centre unreachable with the manager's reason.
    centre_return_->OnCallFailed();
    if (health_) health_->Report(HealthState::kCentreUnreachable, true, acquired.error().message());
    // For example "fail to get connection, opKey GetConfigFile", with the manager's error as
    // cause.
    return Fail(NewSDKError(ErrCodeNetworkError, acquired.error(), "{}",
                            fmt::format(fmt::runtime(described.connection_failure), described.op_key)));
  }
  call->conn = std::move(*acquired);
  call->conn_text = call->conn->String();
  call->request_id = NewRequestID(described.request_id_prefix);
  // A held watch may take the centre's whole hold; a frozen centre fails it after the deadline.
  call->context.set_deadline(std::chrono::system_clock::now() +
                             (described.is_watch ? deadlines_.watch : deadlines_.call));
  call->context.AddMetadata(kTokenHeader, token_);
  call->context.AddMetadata(kRequestIdHeader, call->request_id);

  const auto logger = log::Base();
  call->debug = logger->IsLevelEnabled(log::DebugLog);
  if (call->debug && described.log_request) {
    logger->Debugf("request to send is {}, opKey {}, connID {}", ToJson(call->request), described.op_key,
                   call->conn_text);
  }
  // The stub exists only when the manager's connection is this connector's gRPC kind. Otherwise
  // the call is finished as UNAVAILABLE without being sent.
  const auto* grpc_conn = dynamic_cast<const GrpcConfigConn*>(call->conn->Conn());
  call->stub = grpc_conn != nullptr ? grpc_conn->GetStub() : nullptr;
  return call;
}

template <typename Request, typename Response>
SDKResult<Response> CorvaneConnector::FinishCall(Call<Request, Response>& call, const grpc::Status& status) {
  const CallDescription& described = call.described;
  // FinishCall runs only on started calls, so the connection is always present.
  const ConnID& conn_id = call.conn->GetConnID();
  const auto elapsed = std::chrono::duration_cast<Duration>(clock::Now() - call.start);
  // A cancelled call tells nothing about reachability and is kept from CentreReturn. Any OK status
  // counts as an answer, even one carrying a server error code.
  if (status.error_code() != grpc::StatusCode::CANCELLED) {
    if (status.ok()) {
      centre_return_->OnAnswer();
    } else {
      centre_return_->OnCallFailed();
    }
  }
  if (!status.ok()) {
    // A watch cut short on purpose says nothing about the centre.
    if (health_ && status.error_code() != grpc::StatusCode::CANCELLED) {
      health_->Report(HealthState::kCentreUnreachable, true,
                      fmt::format("{}: {}", call.conn->GetConnID().Address, plugincommon::RpcErrorText(status)));
    }
    // Every failed status, cancelled ones included, is reported to the manager as an RPC failure
    // and marks the connection down.
    conn_manager_->ReportFail(ErrorCodeRpcError, elapsed, conn_id);
    conn_manager_->ReportConnectionDown(conn_id);
    return Fail(NewSDKError(ErrCodeNetworkError, ErrorCause::Text(plugincommon::RpcErrorText(status)),
                            "fail to {}, request {}, reason is fail to send request, reqID {}, server {}",
                            described.op_key, ToText(call.request), call.request_id, call.conn_text));
  }
  const Response& response = call.response;
  if (call.debug) {
    log::Base()->Debugf("response recv is {}, opKey {}, connID {}", ToJson(response), described.op_key, call.conn_text);
  }

  const std::uint32_t code = response.code().value();
  if (health_) {
    // A transport-level answer shows the centre reachable, whatever its code.
    health_->Report(HealthState::kCentreUnreachable, false);
    // An unauthorized-class code sets kUnauthorized. Success, no change and not found clear it.
    // Any other code leaves it as it was.
    if (code / RetCodeDivFactor == kUnauthorizedClass) {
      health_->Report(
          HealthState::kUnauthorized, true,
          fmt::format("server code {}, reason {}, server {}", code, response.info().value(), call.conn_text));
    } else if (code == kExecuteSuccess || code == kDataNoChange || code == kNotFoundResource) {
      health_->Report(HealthState::kUnauthorized, false);
    }
  }
  // These three codes count as success for the manager, and the response goes back for the caller
  // to read its Code.
  if (code == kExecuteSuccess || code == kDataNoChange || code == kNotFoundResource) {
    conn_manager_->ReportSuccess(ConvertServerErrorToRpcError(code), elapsed, conn_id);
    return response;
  }
  // Every other code is a server error and carries the server's code and info.
  conn_manager_->ReportFail(ErrCodeServerError, elapsed, conn_id);
  return Fail(NewSDKErrorWithServerInfo(ErrCodeServerException, nullptr, code, response.info().value(),
                                        "fail to {}, request {}, server code {}, reason {}, server {}",
                                        described.op_key, ToText(call.request), code, response.info().value(),
                                        call.conn_text));
}

template <typename Request, typename Response, typename Method>
SDKResult<Response> CorvaneConnector::Invoke(const CallDescription& described, const Request& request, Method method) {
  // The call lives in `started` until Invoke returns, so the connection is released only after
  // FinishCall has reported on it.
  auto started = StartCall<Request, Response>(described, request);
  if (!started.ok()) return Fail(started.error());
  auto& call = **started;
  grpc::Status status;
  // A missing stub or a refused watch still goes through FinishCall, so the manager hears of it.
  if (!call.stub) {
    status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection is closed");
  } else if (described.is_watch && !watches_.Enter(&call.context)) {
    status = grpc::Status(grpc::StatusCode::CANCELLED, "watch cancelled");
  } else {
    status = ((*call.stub).*method)(&call.context, call.request, &call.response);
    // Leave comes right after the blocking call returns, while the context still exists.
    if (described.is_watch) watches_.Leave(&call.context);
  }
  return FinishCall(call, status);
}

SDKResult<ConfigFileResponse> CorvaneConnector::GetConfigFile(ConfigFileRecord& request) {
  // The request is only read here; the answer is vetted against its names and held version.
  static constexpr CallDescription kCall{"GetConfigFile", "1", kFailToGetConnection};
  auto response = Invoke<v1::ClientConfigFileInfo, v1::ConfigClientResponse>(kCall, ToClientConfigFileInfo(request),
                                                                             &Stub::GetConfigFile);
  if (!response.ok()) return Fail(response.error());
  ConfigFileResponse answer = ToFileResponse(*response);
  if (auto checked = CheckFileAnswer(request, answer); !checked.ok()) return Fail(checked.error());
  return answer;
}

bool CorvaneConnector::GetConfigFileAsync(const ConfigFileRecord& request, FileDone done) {
  static constexpr CallDescription kCall{"GetConfigFile", "1", kFailToGetConnection};
  using PullCall = Call<v1::ClientConfigFileInfo, v1::ConfigClientResponse>;
  // The answer is checked against the names and version asked for.
  auto to_answer = [asked = std::make_shared<const ConfigFileRecord>(request)](
                       SDKResult<v1::ConfigClientResponse> response) -> SDKResult<ConfigFileResponse> {
    if (!response.ok()) return Fail(response.error());
    ConfigFileResponse answer = ToFileResponse(*response);
    if (auto checked = CheckFileAnswer(*asked, answer); !checked.ok()) return Fail(checked.error());
    return answer;
  };
  auto started = StartCall<v1::ClientConfigFileInfo, v1::ConfigClientResponse>(kCall, ToClientConfigFileInfo(request));
  if (!started.ok()) {
    // Each path calls `done` exactly once and returns true, so a failed start never leaves a pull
    // without an answer.
    done(Fail(started.error()));
    return true;
  }
  std::shared_ptr<PullCall> call = std::move(*started);
  if (!call->stub) {
    done(to_answer(FinishCall(*call, grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection is closed"))));
    return true;
  }
  // A refused pull is answered directly, without FinishCall, so neither the manager nor
  // CentreReturn hears of it.
  if (!pulls_.Enter(&call->context)) {
    done(Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "SDK context has destroyed")));
    return true;
  }
  // Thousands of files start side by side: no thread of ours waits for an answer.
  call->stub->async()->GetConfigFile(&call->context, &call->request, &call->response,
                                     [this, call, done = std::move(done), to_answer](grpc::Status status) mutable {
                                       // The context leaves the set before the Call can be freed.
                                       pulls_.Leave(&call->context);
                                       auto answer = to_answer(FinishCall(*call, status));
                                       call.reset();  // the connection is released before the pull hears
                                       done(std::move(answer));
                                     });
  return true;
}

namespace {

constexpr std::string_view kWatchOpKey = "WatchConfigFiles";

// Leaves the version in each entry as FillClientConfigFileInfo writes it.
v1::ClientWatchConfigFileRequest ToWatchRequest(const std::vector<std::shared_ptr<ConfigFileRecord>>& files) {
  v1::ClientWatchConfigFileRequest request;
  // Built in place: a watch names every subscribed file, thousands of them.
  request.mutable_watch_files()->Reserve(static_cast<int>(files.size()));
  for (const auto& file : files) FillClientConfigFileInfo(*file, *request.add_watch_files());
  return request;
}

}  // namespace

SDKResult<ConfigFileResponse> CorvaneConnector::WatchConfigFiles(
    const std::vector<std::shared_ptr<ConfigFileRecord>>& files) {
  // is_watch selects the watch deadline and registration in watches_.
  static constexpr CallDescription kCall{kWatchOpKey, "9", kFailToGetConnection, true, true};
  auto response = Invoke<v1::ClientWatchConfigFileRequest, v1::ConfigClientResponse>(kCall, ToWatchRequest(files),
                                                                                     &Stub::WatchConfigFiles);
  if (!response.ok()) return Fail(response.error());
  ConfigFileResponse answer = ToFileResponse(*response);
  if (auto checked = CheckWatchAnswer(files, answer); !checked.ok()) return Fail(checked.error());
  return answer;
}

bool CorvaneConnector::WatchConfigFilesAsync(const std::vector<std::shared_ptr<ConfigFileRecord>>& files,
                                             WatchDone done) {
  // The checker keeps its own copy of the list, so the caller's vector may go away before the
  // answer.
  StartWatch(
      ToWatchRequest(files), [files](const ConfigFileResponse& answer) { return CheckWatchAnswer(files, answer); },
      std::move(done));
  return true;
}

// The shared list is moved into the checker, keeping it alive until the answer is vetted; each
// entry carries its held version through FillWatchEntry.
bool CorvaneConnector::WatchFilesAsync(std::shared_ptr<const WatchedFiles> files, WatchDone done) {
  v1::ClientWatchConfigFileRequest request;
  request.mutable_watch_files()->Reserve(static_cast<int>(files->size()));
  for (const WatchedFile& entry : *files) {
    FillWatchEntry(*entry.File, entry.Version, *request.add_watch_files());
  }
  StartWatch(
      std::move(request),
      [files = std::move(files)](const ConfigFileResponse& answer) { return CheckWatchAnswer(*files, answer); },
      std::move(done));
  return true;
}

// Works like the async pull, but a watch refused after CancelWatches still goes through FinishCall
// as CANCELLED. CentreReturn and the health board skip it; the manager does not.
void CorvaneConnector::StartWatch(v1::ClientWatchConfigFileRequest request,
                                  std::function<SDKStatus(const ConfigFileResponse&)> check, WatchDone done) {
  static constexpr CallDescription kCall{kWatchOpKey, "9", kFailToGetConnection, true, true};
  using WatchCall = Call<v1::ClientWatchConfigFileRequest, v1::ConfigClientResponse>;
  auto to_answer =
      [check = std::move(check)](SDKResult<v1::ConfigClientResponse> response) -> SDKResult<ConfigFileResponse> {
    if (!response.ok()) return Fail(response.error());
    ConfigFileResponse answer = ToFileResponse(*response);
    if (auto checked = check(answer); !checked.ok()) return Fail(checked.error());
    return answer;
  };
  auto started = StartCall<v1::ClientWatchConfigFileRequest, v1::ConfigClientResponse>(kCall, std::move(request));
  if (!started.ok()) {
    done(Fail(started.error()));
    return;
  }
  std::shared_ptr<WatchCall> call = std::move(*started);
  if (!call->stub) {
    done(to_answer(FinishCall(*call, grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection is closed"))));
    return;
  }
  if (!watches_.Enter(&call->context)) {
    done(to_answer(FinishCall(*call, grpc::Status(grpc::StatusCode::CANCELLED, "watch cancelled"))));
    return;
  }
  // Held by the centre without a thread of ours: the answer arrives on the transport's thread.
  call->stub->async()->WatchConfigFiles(
      &call->context, &call->request, &call->response,
      [this, call, done = std::move(done), to_answer](grpc::Status status) mutable {
        watches_.Leave(&call->context);
        auto answer = to_answer(FinishCall(*call, status));
        call.reset();  // the connection is released before the watcher hears of the answer
        done(std::move(answer));
      });
}

// Create, update and publish answers are not vetted; the caller reads Code and File.
SDKResult<ConfigFileResponse> CorvaneConnector::CreateConfigFile(const ConfigFileRecord& file) {
  static constexpr CallDescription kCall{"CreateConfigFile", "10", kFailedToGetConnection};
  auto response =
      Invoke<v1::ConfigFile, v1::ConfigClientResponse>(kCall, ToConfigFileMessage(file), &Stub::CreateConfigFile);
  if (!response.ok()) return Fail(response.error());
  return ToFileResponse(*response);
}

SDKResult<ConfigFileResponse> CorvaneConnector::UpdateConfigFile(const ConfigFileRecord& file) {
  static constexpr CallDescription kCall{"UpdateConfigFile", "11", kFailedToGetConnection};
  auto response =
      Invoke<v1::ConfigFile, v1::ConfigClientResponse>(kCall, ToConfigFileMessage(file), &Stub::UpdateConfigFile);
  if (!response.ok()) return Fail(response.error());
  return ToFileResponse(*response);
}

SDKResult<ConfigFileResponse> CorvaneConnector::PublishConfigFile(const ConfigFileRecord& file) {
  static constexpr CallDescription kCall{"PublishConfigFile", "12", kFailedToGetConnection};
  // A release names only the file; the centre publishes whatever content it holds for it.
  v1::ConfigFileRelease release;
  release.mutable_namespace_()->set_value(file.Namespace);
  release.mutable_group()->set_value(file.FileGroup);
  release.mutable_file_name()->set_value(file.FileName);
  auto response = Invoke<v1::ConfigFileRelease, v1::ConfigClientResponse>(kCall, release, &Stub::PublishConfigFile);
  if (!response.ok()) return Fail(response.error());
  return ToFileResponse(*response);
}

// Defined outside the class because it is declared there; both group listings share it, and its
// requests are not logged.
const CorvaneConnector::CallDescription CorvaneConnector::kGroupListCall{"GetConfigGroup", "12", kFailedToGetConnection,
                                                                         /*log_request=*/false};

namespace {

SDKResult<ConfigGroupResponse> ToGroupAnswer(const SDKResult<v1::ConfigClientListResponse>& response) {
  if (!response.ok()) return Fail(response.error());
  auto mapped = FromConfigClientListResponse(*response);
  // A reply that cannot be mapped becomes a server exception that keeps the mapping message.
  if (!mapped.ok()) return Fail(NewSDKError(ErrCodeServerException, nullptr, "{}", mapped.error().message()));
  return std::move(*mapped);
}

}  // namespace

SDKResult<ConfigGroupResponse> CorvaneConnector::GetConfigGroup(const ConfigGroup& group) {
  return ToGroupAnswer(Invoke<v1::ConfigFileGroupRequest, v1::ConfigClientListResponse>(
      kGroupListCall, ToConfigFileGroupRequest(group), &Stub::GetConfigFileMetadataList));
}

// Not registered in pulls_ or watches_: neither cancel reaches it, and it ends at its call
// deadline.
bool CorvaneConnector::GetConfigGroupAsync(const ConfigGroup& group, GroupDone done) {
  using ListCall = Call<v1::ConfigFileGroupRequest, v1::ConfigClientListResponse>;
  auto started = StartCall<v1::ConfigFileGroupRequest, v1::ConfigClientListResponse>(kGroupListCall,
                                                                                     ToConfigFileGroupRequest(group));
  if (!started.ok()) {
    done(Fail(started.error()));
    return true;
  }
  std::shared_ptr<ListCall> call = std::move(*started);
  if (!call->stub) {
    done(ToGroupAnswer(FinishCall(*call, grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection is closed"))));
    return true;
  }
  // Idle groups are listed every few seconds each: no thread of ours waits for the answer.
  call->stub->async()->GetConfigFileMetadataList(
      &call->context, &call->request, &call->response,
      [this, call, done = std::move(done)](grpc::Status status) mutable {
        auto answer = ToGroupAnswer(FinishCall(*call, status));
        call.reset();  // the connection is released before the flow hears of the answer
        done(std::move(answer));
      });
  return true;
}

Result<std::unique_ptr<ClosableConn>> CorvaneConnector::CreateConnection(const std::string& address, Duration timeout,
                                                                         ClientInfo& client_info) {
  // Connections use the same message-size limit and security as probe channels, plus the idle
  // timeout read in Init.
  return plugincommon::CreateGrpcConnection<v1::CorvaneConfigGRPC>(
      address, timeout, settings_.MaxCallRecvMsgSize, settings_.Security, client_info, connection_idle_timeout_);
}

void RegisterCorvaneConfigConnector() {
  RegisterConfigConnectorType();
  // Static, so the registry can keep its address for as long as the program runs.
  static const CorvaneConnectorConfig sample;
  RegisterConfigurablePlugin([] { return std::make_unique<CorvaneConnector>(); }, &sample);
}

}  // namespace corvane::configconnector
