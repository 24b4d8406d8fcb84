// A development centre in this process for the library benches: ephemeral
// ports, a silent log, a scratch folder that also becomes the working
// directory (the client contexts keep their logs below it).
//
//   auto centre = ScratchCentre::Start("service-registration");
//   if (!centre) return 1;                       // the reason is on stderr
//   auto config = centre->ClientConfig("backup-p");
//   ... centre->Remove() at the end ...
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane/config/configuration_impl.h"
#include "devcentre/devcentre.h"

namespace corvane::bench {

class ScratchCentre {
 public:
  static std::optional<ScratchCentre> Start(const std::string& name) {
    std::string root_template = "/tmp/" + name + "-XXXXXX";
    if (mkdtemp(root_template.data()) == nullptr) {
      std::perror("scratch folder");
      return std::nullopt;
    }
    const std::filesystem::path root = root_template;
    devcentre::DevCentreOptions options;
    options.root = root / "centre";
    std::filesystem::create_directories(options.root);
    options.config_port = options.discovery_port = options.event_port = 0;
    options.log_sink = [](std::string_view) {};
    auto centre = devcentre::DevCentre::Start(options);
    if (!centre.ok()) {
      std::fprintf(stderr, "centre: %s\n", centre.error().message().c_str());
      return std::nullopt;
    }
    std::filesystem::current_path(root);
    return ScratchCentre(root, std::move(*centre));
  }

  // A client configuration that discovers through this centre and keeps its
  // service cache in `backup` below the scratch folder.
  std::shared_ptr<ConfigurationImpl> ClientConfig(const std::string& backup) const {
    auto config = std::make_shared<ConfigurationImpl>();
    config->Init();
    config->GetGlobal().GetServerConnector().SetAddresses({centre_->discovery_address()});
    config->GetConsumer().GetLocalCache().SetPersistDir(root_ / backup);
    return config;
  }

  // Stops the centre and deletes the scratch folder.
  void Remove() {
    centre_->Stop();
    std::filesystem::remove_all(root_);
  }

 private:
  ScratchCentre(std::filesystem::path root, std::unique_ptr<devcentre::DevCentre> centre)
      : root_(std::move(root)), centre_(std::move(centre)) {}

  std::filesystem::path root_;
  std::unique_ptr<devcentre::DevCentre> centre_;
};

}  // namespace corvane::bench
