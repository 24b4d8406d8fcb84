// Between the connector's records and the configuration service's messages.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "config_file.pb.h"
#include "config_file_response.pb.h"
#include "corvane/base/result.h"
#include "sdk/contracts/configconnector/config_connector.h"

namespace corvane::configconnector {

// Names, known version, public key, labels (one tag per key) and mode; nothing else is sent.
v1::ClientConfigFileInfo ToClientConfigFileInfo(const ConfigFileRecord& file);
// The same, filled into `info` (an entry of a watch request built in place).
void FillClientConfigFileInfo(const ConfigFileRecord& file, v1::ClientConfigFileInfo& info);
// The entry a watch sends for a file: what FillClientConfigFileInfo sends for
// a record holding only these names and this version.
void FillWatchEntry(const DefaultConfigFileMetadata& file, std::uint64_t version, v1::ClientConfigFileInfo& info);

// The release as the server sent it; an absent message gives an empty record.
std::shared_ptr<ConfigFileRecord> FromClientConfigFileInfo(const v1::ClientConfigFileInfo* info);

v1::ConfigFileGroupRequest ToConfigFileGroupRequest(const ConfigGroup& group);

// Fails as a whole when one file's release time does not parse.
Result<ConfigGroupResponse> FromConfigClientListResponse(const v1::ConfigClientListResponse& response);

// "YYYY-MM-DD hh:mm:ss", read as UTC.
Result<std::chrono::system_clock::time_point> ParseReleaseTime(std::string_view text);

}  // namespace corvane::configconnector
