/*
 * Joins the build constants kBuildVersion and kBuildRevision into the -version line and also hands
 * each out alone.
 */
#include "agent/args/version.h"

#include "agent/args/build_info.h"

namespace corvane::agent::args {

std::string VersionText() {
  return std::string("corvane-config-agent ") + kBuildVersion + " (revision " + kBuildRevision + ")\n";
}

std::string BuildVersion() { return kBuildVersion; }
std::string BuildRevision() { return kBuildRevision; }

}  // namespace corvane::agent::args
