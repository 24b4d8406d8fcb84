// Random identifiers for contexts and requests.
#pragma once

#include <string>

namespace corvane::model {

// A random (version 4) UUID in its 36-character lower-case hyphenated form.
std::string NewRandomUUID();

}  // namespace corvane::model
