// The local registry contract: the client's in-memory store of service data
// and its backup files. What the engine uses of it today is the backup
// directory: the client report's last answer is kept there and read back at
// start, so that a client without a reachable server still knows where it runs.
//
//   if (auto st = registry->LoadPersistedMessage("client_info.json", response); st.ok()) Use(response);
//   (void)registry->PersistMessage("client_info.json", response);
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "corvane/sdk_error.h"
#include "sdk/contracts/plugin.h"

namespace corvane {

class LocalRegistry : public virtual Plugin {
 public:
  // Stores `message` as `file` in the backup directory, off the caller's path;
  // the message is copied, so the caller may change it at once.
  virtual SDKStatus PersistMessage(const std::string& file, const google::protobuf::Message& message) = 0;
  // Reads `file` from the backup directory into `message`.
  virtual SDKStatus LoadPersistedMessage(const std::string& file, google::protobuf::Message& message) = 0;
};

// Registers the localRegistry type's interface check, once per process.
void RegisterLocalRegistryType();

}  // namespace corvane
