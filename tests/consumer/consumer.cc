// A program outside the tree that uses the installed library: it reads a file
// through the configuration API, sees a new release arrive, and looks up a
// declared service through the consumer API, all against a running
// corvane-devcentre. Exit status 0 when everything it read was as expected.
//
//   library_consumer <config address> <discovery address> <centre root>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include <yaml-cpp/yaml.h>

#include "corvane/api.h"
#include "corvane/config/configuration_impl.h"
#include "corvane/consumer.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "library_consumer: %s\n", what.c_str());
  return 1;
}

int Run(const std::string& config_address, const std::string& discovery_address, const std::string& root) {
  corvane::RegisterBuiltinPlugins();
  auto config = std::make_shared<corvane::ConfigurationImpl>();
  config->Init();
  config->GetConfigFile().GetConfigConnectorConfig().SetAddresses({config_address});
  config->GetGlobal().GetServerConnector().SetAddresses({discovery_address});
  YAML::Node no_listener;
  no_listener["metricPort"] = "-1";
  config->GetGlobal().GetStatReporter().GetPlugin().SetPluginConfigMap("prometheus", no_listener);

  auto api = corvane::NewConfigAPIByConfig(config);
  if (!api.ok()) return Fail("cannot start the client: " + api.error()->Error());

  // Configuration API: the released file, then a release made while it is watched.
  auto file = (*api)->GetConfigFile("consumer", "app", "greeting.txt");
  if (!file.ok()) return Fail("GetConfigFile: " + file.error()->Error());
  if ((*file)->GetContent() != "hello from the centre\n") return Fail("content: \"" + (*file)->GetContent() + "\"");
  std::promise<std::string> changed;
  auto arrived = changed.get_future();
  (*file)->AddChangeListener(
      [&changed, once = std::make_shared<std::once_flag>()](const corvane::ConfigFileChangeEvent& event) {
        std::call_once(*once, [&] { changed.set_value(event.NewValue); });
      });
  std::ofstream(root + "/consumer/app/greeting.txt") << "hello again\n";
  if (arrived.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return Fail("no change event");
  if (const std::string now = arrived.get(); now != "hello again\n") return Fail("changed to \"" + now + "\"");

  // Consumer API, on the same client context: the service the centre declares.
  auto consumer = corvane::NewConsumerAPIByContext((*api)->SDKContext());
  auto all = consumer->GetAllInstances({.Service = "orders", .Namespace = "Production"});
  if (!all.ok()) return Fail("GetAllInstances: " + all.error()->Error());
  if (all->Instances.size() != 1) return Fail("instances: " + std::to_string(all->Instances.size()));
  auto one = consumer->GetOneInstance({.Service = "orders", .Namespace = "Production"});
  if (!one.ok()) return Fail("GetOneInstance: " + one.error()->Error());
  if ((*one)->GetHost() != "10.0.0.5" || (*one)->GetPort() != 8080 || (*one)->GetWeight() != 50) {
    return Fail("instance " + (*one)->GetHost() + ":" + std::to_string((*one)->GetPort()));
  }

  (*api)->SDKContext()->Destroy();
  std::printf("library_consumer: ok (%s, %s:%u)\n", corvane::kClientVersion, (*one)->GetHost().c_str(),
              (*one)->GetPort());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: library_consumer <config address> <discovery address> <centre root>");
  return Run(argv[1], argv[2], argv[3]);
}
