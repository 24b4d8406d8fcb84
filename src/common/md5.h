// MD5 of bytes in memory, as 32 lower-case hex digits (the form releases and
// snapshots carry).
#pragma once

#include <string>
#include <string_view>

namespace corvane {

std::string Md5Hex(std::string_view bytes);

// Whether `md5_hex` (hex digits in either case) is the MD5 of `bytes`.
bool Md5Matches(std::string_view bytes, std::string_view md5_hex);

}  // namespace corvane
