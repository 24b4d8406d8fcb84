// The "inmemory" local registry, as far as the configuration client's road
// uses it: the backup directory (consumer.localCache.persistDir, default
// "./corvane/backup") where messages such as the client report's last answer
// ("client_info.json") are kept as protobuf JSON and read back at start.
//
// Writes leave the caller's path: PersistMessage queues the message and a
// task of the registry writes it within a 100 ms batching window, only the
// latest message per file, each through a temporary file renamed onto the
// target. With persistence switched off nothing is written.
//
// Not here: the service-data cache itself (watches, pushed responses, the
// backup files of service data, expiry). Nothing on the configuration
// client's road reads it, and its contract methods are not declared yet.
//
//   RegisterInMemoryLocalRegistry();   // once at program start
//   auto registry = plugins.GetPluginAs<LocalRegistry>(TypeLocalRegistry, "inmemory");
//   (void)(*registry)->PersistMessage("client_info.json", response);
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/executor.h"
#include "common/run_context.h"
#include "sdk/plugin/localregistry/local_registry.h"

namespace corvane::localregistry {

inline constexpr std::string_view kInMemoryRegistryName = "inmemory";

// How long queued backup writes gather before they are written together.
inline constexpr std::chrono::milliseconds kPersistBatchInterval{100};

class LocalCache final : public PluginBase, public LocalRegistry {
 public:
  LocalCache() = default;
  ~LocalCache() override;

  PluginType Type() const override { return TypeLocalRegistry; }
  std::string Name() const override { return std::string(kInMemoryRegistryName); }
  // Fails with ErrCodeAPIInvalidConfig "fail to init cachePersistHandler" when
  // persistence is on and the backup directory cannot be made.
  SDKStatus Init(InitContext& ctx) override;
  // Starts the backup writer when persistence is on.
  SDKStatus Start() override;
  // Stops and joins the backup writer; writes still queued are dropped.
  SDKStatus Destroy() override;

  SDKStatus PersistMessage(const std::string& file, const google::protobuf::Message& message) override;
  SDKStatus LoadPersistedMessage(const std::string& file, google::protobuf::Message& message) override;

  const std::string& PersistDir() const { return persist_dir_; }

 private:
  std::string PathOf(const std::string& file) const;
  // Arms the batch timer when tasks wait and none is armed; the caller holds tasks_mu_.
  void ScheduleBatchLocked();
  void SaveBatch();
  void SaveMessageToFile(const std::string& file, const google::protobuf::Message& message);

  RunContext run_;
  bool persist_enable_ = true;
  std::string persist_dir_;
  int max_write_retry_ = 0;
  int max_read_retry_ = 0;
  std::chrono::nanoseconds retry_interval_{};

  std::mutex tasks_mu_;
  // File name to the latest message queued for it.
  std::map<std::string, std::unique_ptr<google::protobuf::Message>> persist_tasks_;
  bool started_ = false;          // guarded by tasks_mu_
  bool batch_scheduled_ = false;  // guarded by tasks_mu_
  bool stop_logged_ = false;      // guarded by tasks_mu_
  // The persist task: batches written on a timer of the process's executor.
  TaskGroup tasks_;
};

// Registers the registry and the localRegistry type's interface check, once per process.
void RegisterInMemoryLocalRegistry();

}  // namespace corvane::localregistry
