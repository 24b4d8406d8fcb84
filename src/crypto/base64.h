// Standard base64 (RFC 4648 alphabet, with padding), strict on decode.
#pragma once

#include <string>
#include <string_view>

#include "corvane/base/result.h"

namespace corvane {

std::string Base64Encode(std::string_view bytes);

// Fails with "illegal base64 data at input byte N" on a character outside the
// alphabet, misplaced padding or a truncated final group. Line breaks are skipped.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace corvane
