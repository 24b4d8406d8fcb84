// The agent's log for fuzz targets: error level only, into a small file of its
// own under `dir`, never on standard output.
#pragma once

#include <string>

#include "agent/logger/logger.h"

namespace corvane::fuzz {

// The fuzz target's one log, made on the first call and kept for the process.
inline corvane::agent::logger::Logger& QuietAgentLog(const std::string& dir) {
  namespace logger = corvane::agent::logger;
  static auto* const log = new logger::Logger(logger::NewConfig("ERROR", {[](logger::Config& c) {
                                                                  c.LogPrintTag = false;
                                                                  c.LogFileMaxSize = 1;
                                                                  c.LogFileMaxBackups = 1;
                                                                  c.LogFileCompress = false;
                                                                }}),
                                              dir + "/agent.log");
  return *log;
}

}  // namespace corvane::fuzz
