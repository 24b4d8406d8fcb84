// Release settings of the files of one group, from ROOT/<ns>/<group>/.corvane.yaml:
//
//   app.yaml:                 # file name, sub-directories allowed ("conf/db.ini")
//     encoding: UTF-8         # how the agent stores it ("GBK" converts)
//     path: demo-out/app      # directory the agent writes the file into
//     postCmd: "echo done"    # command the agent runs after writing
//     encrypted: true         # serve AES ciphertext with a data key
//     tags: {env: dev}        # release tags
//
// Files without an entry are released with empty settings.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "corvane/base/result.h"

namespace corvane::devcentre {

inline constexpr std::string_view kSettingsFileName = ".corvane.yaml";

struct FileSettings {
  std::string encoding;
  std::string path;
  std::string post_cmd;
  bool encrypted = false;
  std::map<std::string, std::string> tags;

  // Changes whenever any setting changes; part of what makes a new release.
  std::string Fingerprint() const;
};

using GroupSettings = std::map<std::string, FileSettings>;

// Fails with a text that names the offending entry or key.
Result<GroupSettings> ParseGroupSettings(std::string_view yaml_text);

}  // namespace corvane::devcentre
