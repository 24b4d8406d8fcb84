// The client library configuration each subscription mode builds from the
// agent's settings, and the helpers both modes log with.
#pragma once

#include <memory>

#include "agent/logger/logger.h"
#include "agent/model/agent_config.h"
#include "agent/model/file_config_model.h"
#include "corvane/config/configuration_impl.h"
#include "corvane/config_file.h"

namespace corvane::agent::subscribe {

// Addresses and token from the settings, no local-cache fall-back, the
// "crypto" filter for encrypted files, the event reporter "pushgateway" unless
// reporting is disabled, then the defaults.
std::shared_ptr<ConfigurationImpl> BuildClientConfiguration(logger::Logger& log, const model::AgentConfig& config);

// The record of a fetched file before it is written (no MD5 yet).
model::FileConfigModel RecordOf(const std::string& ns, const std::string& group, const std::string& file_name,
                                const ConfigFile& file);

// Why a file could not be written: its release could not be fetched. Follows
// the write's own "filePath is not exit" line.
void LogFetchFailure(logger::Logger& log, const model::FileConfigModel& file, const std::string& failure);

// One info line naming where a file goes; file content never reaches the log.
void LogPersistence(logger::Logger& log, const char* what, const model::FileConfigModel& file);

}  // namespace corvane::agent::subscribe
