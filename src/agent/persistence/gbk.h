// UTF-8 to GBK for files published with the GBK encoding.
#pragma once

#include <string>
#include <string_view>

namespace corvane::agent::persistence {

// ASCII stays single bytes, other characters become their two-byte GBK code,
// and a character without a GBK code (or an invalid UTF-8 byte) becomes 0x1A.
std::string EncodeGbk(std::string_view utf8);

// Whether `encoding` names GBK (any letter case).
bool IsGbk(std::string_view encoding);

}  // namespace corvane::agent::persistence
