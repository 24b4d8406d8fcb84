// What `corvane-config-agent -version` prints: the release and the source
// revision the binary was built from (fixed when the build was configured).
#pragma once

#include <string>

namespace corvane::agent::args {

// "corvane-config-agent <version> (revision <git revision>)\n".
std::string VersionText();
// The two parts of it, for the build_info series.
std::string BuildVersion();
std::string BuildRevision();

}  // namespace corvane::agent::args
