// What `corvane-config-agent -version` prints: the release and the source
// revision the binary was built from (fixed when the build was configured).
#pragma once

#include <string>

namespace corvane::agent::args {

// "corvane-config-agent <version> (revision <git revision>)\n".
std::string VersionText();

}  // namespace corvane::agent::args
