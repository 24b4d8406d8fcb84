// How a configuration file is to be stored on a host, as published with the file.
#pragma once

#include <string>

namespace corvane {

struct Persistent {
  std::string Encoding;  // "GBK" in any letter case writes GBK; anything else writes the bytes unchanged
  std::string Path;      // directory the file is written into
  std::string PostCmd;   // shell command run after the file is written

  bool operator==(const Persistent&) const = default;
};

}  // namespace corvane
