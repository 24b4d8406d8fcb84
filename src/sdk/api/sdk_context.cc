/*
 * Builds and tears down SDK contexts. InitContextWithTimings registers built-in plugins and
 * prepares a value store with a health board. It checks the log directories, fills defaults into
 * the configuration and verifies it. It then learns the local IP, mints a token and client labels,
 * and creates the connection manager, plugins and flow engine. These are handed to an
 * SDKContextImpl whose deleter moves deletion off executor workers, and any later failure destroys
 * that context before returning. The config API methods at the end forward each call to the config
 * flow of the context's engine.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "common/executor.h"
#include "corvane/api.h"
#include "corvane/base/aggregate_error.h"
#include "corvane/health.h"
#include "corvane/log.h"
#include "corvane/sdk_token.h"
#include "sdk/api/builtin_plugins.h"
#include "sdk/api/context_impl.h"
#include "sdk/contracts/manager.h"
#include "sdk/flow/config_engine.h"
#include "sdk/flow/engine.h"
#include "sdk/model/file_paths.h"
#include "sdk/model/health_board.h"
#include "sdk/model/value_context.h"
#include "sdk/network/connection_manager.h"
#include "sdk/plugins/common/grpc_dial.h"

namespace corvane {

SDKContextImpl::SDKContextImpl(std::shared_ptr<Configuration> config, std::unique_ptr<ValueContext> values,
                               std::unique_ptr<ConnectionManager> connections, std::unique_ptr<PluginManager> plugins,
                               std::unique_ptr<Engine> engine)
    : config_(std::move(config)),
      values_(std::move(values)),
      connections_(std::move(connections)),
      plugins_(std::move(plugins)),
      engine_(std::move(engine)) {}

// Destroy is idempotent, so deleting a context that was already destroyed explicitly does no
// further work.
SDKContextImpl::~SDKContextImpl() { Destroy(); }

void SDKContextImpl::Destroy() {
  // exchange lets only the first caller tear down; every later call, including the destructor's,
  // returns at once.
  if (destroyed_.exchange(true)) return;
  // Failures are logged, not returned, so teardown still reaches the plugins and the connection
  // manager.
  if (auto st = engine_->Destroy(); !st.ok())
    log::Base()->Errorf("fail to destroy engine, error {}", st.error()->Error());
  if (auto st = plugins_->DestroyPlugins(); !st.ok()) {
    log::Base()->Errorf("fail to destroy plugins, error {}", st.error()->Error());
  }
  // The main connection manager's switch routine is a thread of this context too.
  connections_->Destroy();
}

namespace {

// Makes sure the directories of the active loggers exist (the cache logger is not checked).
SDKStatus EnsureLogDirectories() {
  struct Slot {
    std::shared_ptr<log::Logger> logger;
    const char* name;
  };
  const Slot slots[] = {{log::GetBaseLogger(), "base"},
                        {log::GetDetectLogger(), "detect"},
                        {log::GetStatLogger(), "stat"},
                        {log::GetStatReportLogger(), "statReport"},
                        {log::GetNetworkLogger(), "network"}};
  // All failures are gathered rather than stopping at the first, so one error names every bad
  // directory.
  std::vector<std::string> failures;
  for (const auto& slot : slots) {
    // A logger that is not a DirLogger has no directory and is skipped.
    auto dir_logger = std::dynamic_pointer_cast<log::DirLogger>(slot.logger);
    // A switched-off logger writes nothing, not even fatal lines: its directory does not matter.
    if (!dir_logger || !dir_logger->IsLevelEnabled(log::FatalLog)) continue;
    const std::string dir = dir_logger->GetLogDir();
    if (auto st = EnsureAndVerifyDir(dir); !st.ok()) {
      failures.push_back(fmt::format("fail to create {} logger dir: {}: {}", slot.name, dir, st.error()->Error()));
    }
  }
  if (failures.empty()) return {};
  return Fail(NewSDKError(ErrCodeDiskError, nullptr, "{}", FormatAggregatedError(failures)));
}

// The last owner may let go inside one of the context's own callbacks (a change
// listener, on an executor worker). Deleting the context there would free the
// flow whose callback is still on this thread's stack, so the deletion becomes a
// task of its own; its Destroy waits for that callback to return.
void DeleteContext(SDKContextImpl* context) {
  // Deferral happens only on a worker thread; if posting fails, the context is deleted inline
  // below.
  if (Executor::OnWorkerThread()) {
    // Built on the first deletion from a worker and shared by all later ones.
    static TaskGroup reaper(Executor::Shared());
    if (reaper.Post([context] { delete context; })) return;
  }
  delete context;
}

std::string PodName() {
  // The first variable that is set and non-empty wins, in this order; with none, the pod name is
  // empty.
  for (const char* name : {"CONTAINER_NAME", "MIRALT_POD_NAME", "POD_NAME", "MY_POD_NAME"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return "";
}

// Learns the bind IP from a TCP connection to the first server when nothing names one.
void LearnLocalIP(Configuration& config) {
  auto& api = config.GetGlobal().GetAPI();
  const auto& addresses = config.GetGlobal().GetServerConnector().GetAddresses();
  // An explicit bind IP or interface takes precedence, and without server addresses there is
  // nothing to probe.
  if (!api.GetBindIP().empty() || !api.GetBindIntf().empty() || addresses.empty()) return;
  // A failed probe is ignored, which leaves the bind IP, and so the token's IP, empty.
  if (auto local = plugincommon::ProbeLocalAddress(addresses.front(),
                                                   config.GetGlobal().GetServerConnector().GetConnectTimeout());
      local.ok()) {
    api.SetBindIP(local->IP);
  }
}

SDKToken BuildToken(const Configuration& config) {
  SDKToken token;
  // Read after LearnLocalIP, so this is the learned address when one was found.
  token.IP = config.GetGlobal().GetAPI().GetBindIP();
  token.PID = static_cast<std::int32_t>(::getpid());
  token.PodName = PodName();
  if (const char* host = std::getenv("HOSTNAME")) token.HostName = host;
  token.Client = kClientName;
  token.Version = kClientVersion;
  token.InitUID();
  return token;
}

void AddClientLabels(Configuration& config, const SDKToken& token) {
  auto& client = config.GetGlobal().GetClient();
  // The client ID falls back to the token UID only when the configuration leaves it empty, and the
  // CLIENT_ID label below takes the resulting ID.
  if (client.GetID().empty()) client.SetID(token.UID);
  // The labels are copied, changed and set back; user labels with these four keys are overwritten.
  auto labels = client.GetLabels();
  labels["CLIENT_IP"] = config.GetGlobal().GetAPI().GetBindIP();
  labels["CLIENT_ID"] = client.GetID();
  labels["CLIENT_VERSION"] = token.Version;
  labels["CLIENT_LANGUAGE"] = token.Client;
  client.SetLabels(std::move(labels));
}

std::string TokenText(const SDKToken& token) {
  return fmt::format("{{IP:{} PID:{} UID:{} Client:{} Version:{} PodName:{} HostName:{}}}", token.IP, token.PID,
                     token.UID, token.Client, token.Version, token.PodName, token.HostName);
}

// One error for several failures of initialisation.
SDKErrorPtr Combine(const std::vector<SDKErrorPtr>& failures) {
  // A single failure is returned unchanged with its own code and cause; several are joined into
  // one text carrying the first failure's code and no cause.
  if (failures.size() == 1) return failures.front();
  std::vector<std::string> texts;
  for (const auto& failure : failures) texts.push_back(failure->Error());
  return NewSDKError(failures.front()->ErrorCode(), nullptr, "{}", FormatAggregatedError(texts));
}

SDKStatus PublishContextStarted(PluginManager& plugins, SDKContext& context) {
  const PluginEvent event{PluginEventType::OnContextStarted, &context};
  // Subscribers without a callback are skipped, and the first failing handler stops the loop, so
  // later subscribers never see the event.
  for (const auto& handler : plugins.GetEventSubscribers(PluginEventType::OnContextStarted)) {
    if (!handler.Callback) continue;
    if (auto st = handler.Callback(event); !st.ok()) {
      return Fail(
          NewSDKError(ErrCodePluginError, st.error(), "InitContextByConfig: fail to handle OnContextStarted event"));
    }
  }
  return {};
}

}  // namespace

void SetHealthObserver(SDKContext& context, HealthObserver observer) {
  // The observer is set only when the context's value store holds a health board.
  if (auto board = HealthBoardOf(&Internals(context).GetValueContext())) board->SetObserver(std::move(observer));
}

SDKResult<std::shared_ptr<SDKContext>> InitContextByConfig(std::shared_ptr<Configuration> config) {
  return InitContextWithTimings(std::move(config), ClientTimings{});
}

SDKResult<std::shared_ptr<SDKContext>> InitContextWithTimings(std::shared_ptr<Configuration> config,
                                                              const ClientTimings& timings) {
  // Safe to call on every init because the registration runs once per process.
  RegisterBuiltinPlugins();
  auto values = std::make_unique<ValueContext>();
  // Before any component starts, so none of them misses its first failure.
  values->SetHealthBoard(std::make_shared<HealthBoard>());

  // Checked before defaults are applied; a directory failure comes back as an invalid-config error
  // with the disk error as its cause.
  if (auto st = EnsureLogDirectories(); !st.ok()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidConfig, st.error(), "logger init error"));
  }
  // The raw input is rendered only at debug level, and only then can a render failure abort init
  // at this point.
  if (log::Base()->IsLevelEnabled(log::DebugLog)) {
    auto yaml = RenderConfigurationYaml(*config);
    if (!yaml.ok()) return Fail(NewSDKError(ErrCodeAPIInvalidConfig, yaml.error(), "fail to marshal input config"));
    log::Base()->Debugf("Input config:\n{}", *yaml);
  }
  // Defaults are filled before Verify so that verification sees the complete configuration.
  config->SetDefault();
  if (auto st = config->Verify(); !st.ok()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidConfig, st.error(), "fail to verify input config"));
  }

  // This must run before BuildToken, which reads the bind IP, and before AddClientLabels, which
  // records it.
  LearnLocalIP(*config);
  const SDKToken token = BuildToken(*config);
  AddClientLabels(*config, token);
  log::Base()->Infof(
      "\n-------Start to init SDKContext of version {}, IP: {}, PID: {}, UID: {}, CONTAINER: {}, HOSTNAME:{}-------",
      token.Version, token.IP, token.PID, token.UID, token.PodName, token.HostName);
  // The token is stored in the value store before the connection manager, which is given that
  // store, is created.
  values->SetToken(token);

  auto plugins = std::make_unique<PluginManager>();

  auto connections = NewConnectionManager(*config, values.get());
  // Nothing has started yet, so returning simply frees the local store and plugin manager.
  if (!connections.ok()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidConfig, connections.error(), "fail to create connectionManager"));
  }

  auto engine = std::make_unique<Engine>();
  // init_context holds raw pointers to objects owned by local unique_ptrs; moving those
  // unique_ptrs into the context later keeps the same addresses, so the pointers stay valid.
  InitContext init_context;
  init_context.Config = config.get();
  init_context.Plugins = plugins.get();
  init_context.ValueCtx = values.get();
  init_context.ConnManager = connections->get();
  init_context.SDKContextID = token.UID;
  init_context.Timings = timings;

  std::vector<SDKErrorPtr> failures;
  // A plugin or engine init failure is recorded, not returned, so the context is still built below
  // and its Destroy stops whatever init already started.
  if (auto st = plugins->InitPlugins(
          LoadedPluginTypes, engine.get(), [&] { return engine->InitFlowEngine(init_context); }, init_context);
      !st.ok()) {
    failures.push_back(st.error());
  }
  // Rendered again after defaults and plugin init; a failure joins the other failures.
  auto yaml = RenderConfigurationYaml(*config);
  if (!yaml.ok())
    failures.push_back(NewSDKError(ErrCodeAPIInvalidConfig, yaml.error(), "fail to marshal input config"));
  // When rendering failed, the configuration part of the log line is empty.
  log::Base()->Infof("\n{}, -------Configuration with default value-------\n{}", TokenText(token),
                     yaml.ok() ? *yaml : std::string());

  // From here on everything made so far belongs to the context, whose Destroy
  // stops every thread, also when start-up fails half-way.
  auto context =
      std::shared_ptr<SDKContextImpl>(new SDKContextImpl(config, std::move(values), std::move(connections).value(),
                                                         std::move(plugins), std::move(engine)),
                                      DeleteContext);
  // Destroy runs before the error returns; the shared_ptr is then dropped, and the destructor's
  // Destroy becomes a no-op.
  auto fail = [&](SDKErrorPtr error) -> SDKResult<std::shared_ptr<SDKContext>> {
    context->Destroy();
    return Fail(std::move(error));
  };
  if (!failures.empty()) return fail(Combine(failures));

  log::Base()->Infof("\n-------{}, All plugins and engine initialized successfully-------", TokenText(token));
  // Plugins start before the engine, and a failure at either step tears down everything built so
  // far.
  if (auto st = context->GetPlugins().StartPlugins(); !st.ok()) return fail(st.error());
  if (auto st = context->GetEngine().Start(); !st.ok()) return fail(st.error());
  log::Base()->Infof("\n-------{}, All plugins and engine started successfully-------", TokenText(token));

  // OnContextStarted goes out only after everything has started, and a handler's failure still
  // tears the context down.
  if (auto st = PublishContextStarted(context->GetPlugins(), *context); !st.ok()) {
    return fail(st.error());
  }
  log::Base()->Infof("\n-------{}, SDKContext init successfully-------", TokenText(token));
  return std::static_pointer_cast<SDKContext>(context);
}

SDKResult<std::unique_ptr<ConfigAPI>> NewConfigAPIByConfig(std::shared_ptr<Configuration> config) {
  // Each API created from a configuration initialises its own context.
  auto context = InitContextByConfig(std::move(config));
  if (!context.ok()) return Fail(context.error());
  return std::make_unique<ConfigAPI>(std::move(context).value());
}

SDKResult<std::unique_ptr<ConfigGroupAPI>> NewConfigGroupAPIByConfig(std::shared_ptr<Configuration> config) {
  auto context = InitContextByConfig(std::move(config));
  if (!context.ok()) return Fail(context.error());
  return std::make_unique<ConfigGroupAPI>(std::move(context).value());
}

SDKResult<std::shared_ptr<ConfigFile>> ConfigAPI::GetConfigFile(const std::string& ns, const std::string& file_group,
                                                                const std::string& file_name) {
  // Unlike FetchConfigFile, which passes the caller's request as given, this fixes Subscribe to
  // true and the mode to SDKMode.
  GetConfigFileRequest request{
      .Namespace = ns, .FileGroup = file_group, .FileName = file_name, .Subscribe = true, .Mode = SDKMode};
  return Internals(*context_).GetEngine().Config().SyncGetConfigFile(request);
}

SDKResult<std::shared_ptr<ConfigFile>> ConfigAPI::FetchConfigFile(const GetConfigFileRequest& request) {
  return Internals(*context_).GetEngine().Config().SyncGetConfigFile(request);
}

void ConfigAPI::FetchConfigFileAsync(const GetConfigFileRequest& request,
                                     std::function<void(SDKResult<std::shared_ptr<ConfigFile>>)> done) {
  // The config flow calls done with the result.
  Internals(*context_).GetEngine().Config().GetConfigFileAsync(request, std::move(done));
}

SDKStatus ConfigAPI::CreateConfigFile(const std::string& ns, const std::string& file_group,
                                      const std::string& file_name, const std::string& content) {
  return Internals(*context_).GetEngine().Config().SyncCreateConfigFile(ns, file_group, file_name, content);
}

SDKStatus ConfigAPI::UpdateConfigFile(const std::string& ns, const std::string& file_group,
                                      const std::string& file_name, const std::string& content) {
  return Internals(*context_).GetEngine().Config().SyncUpdateConfigFile(ns, file_group, file_name, content);
}

SDKStatus ConfigAPI::PublishConfigFile(const std::string& ns, const std::string& file_group,
                                       const std::string& file_name) {
  return Internals(*context_).GetEngine().Config().SyncPublishConfigFile(ns, file_group, file_name);
}

SDKResult<std::shared_ptr<ConfigFileGroup>> ConfigGroupAPI::GetConfigGroup(const std::string& ns,
                                                                           const std::string& group) {
  return Internals(*context_).GetEngine().Config().SyncGetConfigGroup(ns, group);
}

SDKResult<std::shared_ptr<ConfigFileGroup>> ConfigGroupAPI::FetchConfigGroup(const GetConfigGroupRequest& request) {
  return Internals(*context_).GetEngine().Config().SyncGetConfigGroupWithReq(request);
}

}  // namespace corvane
