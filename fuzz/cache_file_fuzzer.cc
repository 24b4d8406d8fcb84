// The client library's cache files as found on disk at start: a cached
// configuration release (its own JSON form) or a registry backup (a protobuf
// message in JSON). The first input byte picks the kind; the rest is the file.
#include <chrono>
#include <cstdint>
#include <string>

#include "common/run_context.h"
#include "fuzz/fuzz_support.h"
#include "response.pb.h"
#include "sdk/flow/configuration/cache_persist_handler.h"
#include "sdk/plugins/localregistry/inmemory/persist_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const corvane::fuzz::ScratchDir scratch("cache");
  static const auto config_cache =
      corvane::configuration::NewCachePersistHandler(scratch.path(), /*max_write_retry=*/0, /*max_read_retry=*/0,
                                                     std::chrono::nanoseconds(0), [](std::chrono::nanoseconds) {});
  static const corvane::RunContext run;
  static const corvane::localregistry::CachePersistHandler registry_cache(scratch.path(), 0, 0,
                                                                          std::chrono::nanoseconds(0), run);
  if (!config_cache.ok()) __builtin_trap();
  if (size == 0) return 0;

  if (data[0] % 2 == 0) {
    const std::string name = corvane::configuration::CacheFileName("ns", "group", "app.yaml");
    corvane::fuzz::PutFile(scratch.path() + "/" + name, data + 1, size - 1);
    corvane::configconnector::ConfigFileRecord record;
    if ((*config_cache)->LoadMessageFromFile(name, record).ok()) (void)record.GetLabels();
  } else {
    const std::string path = registry_cache.PathOf("svc#ns#orders#instance.json");
    corvane::fuzz::PutFile(path, data + 1, size - 1);
    v1::DiscoverResponse response;
    (void)registry_cache.LoadMessageFromAbsoluteFile(path, response, 0);
  }
  return 0;
}
