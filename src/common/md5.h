// MD5 of bytes in memory, as 32 lower-case hex digits (the form releases and
// snapshots carry).
#pragma once

#include <string>
#include <string_view>

namespace corvane {

std::string Md5Hex(std::string_view bytes);

}  // namespace corvane
