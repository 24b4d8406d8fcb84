/// @file
/// How a configuration file is to be stored on a host, as published with the file.
#pragma once

#include <string>

#include "corvane/base/export.h"

namespace corvane {

/// Exactly as received: a file published without persistence settings has three
/// empty texts, never a default path or encoding.
struct CORVANE_EXPORT Persistent {
  std::string Encoding;  ///< "GBK" in any letter case writes GBK; anything else writes the bytes unchanged
  std::string Path;      ///< directory the file is written into
  std::string PostCmd;   ///< shell command run after the file is written

  /// The encoding field.
  const std::string& GetEncoding() const { return Encoding; }
  /// The path field.
  const std::string& GetPath() const { return Path; }
  /// The post command field.
  const std::string& GetPostCmd() const { return PostCmd; }

  bool operator==(const Persistent&) const = default;
};

}  // namespace corvane
