// The configuration service's answers as they arrive on the wire: protobuf
// bytes decoded into the messages, then mapped onto the connector's records.
// The first input byte picks a single-file answer or a group listing.
#include <cstdint>

#include "config_file_response.pb.h"
#include "sdk/plugins/configconnector/corvane/message_mapping.h"

namespace cc = corvane::configconnector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int body = static_cast<int>(size - 1);
  if (data[0] % 2 == 0) {
    v1::ConfigClientResponse response;
    if (!response.ParseFromArray(data + 1, body)) return 0;
    auto file = cc::FromClientConfigFileInfo(response.has_configfile() ? &response.configfile() : nullptr);
    (void)file->GetLabels();
    (void)cc::ToClientConfigFileInfo(*file);
  } else {
    v1::ConfigClientListResponse response;
    if (!response.ParseFromArray(data + 1, body)) return 0;
    (void)cc::FromConfigClientListResponse(response);
  }
  return 0;
}
