// The centre's memory across restarts: every release it has made (ended ones
// too), so that versions only ever grow and data keys stay the same.
// Kept at ROOT/.corvane-devcentre/state.json, never among served files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/base/result.h"
#include "devcentre/names.h"

namespace corvane::devcentre {

inline constexpr const char* kStateDirName = ".corvane-devcentre";
inline constexpr const char* kStateFileName = "state.json";

struct StoredRelease {
  FileKey key;
  std::uint64_t version = 0;
  std::string name;          // release name
  std::string md5;           // of the plain content
  std::string release_time;  // UTC, "YYYY-MM-DD hh:mm:ss"
  std::string settings_fingerprint;
  std::string data_key;  // raw bytes (base64 in the file); empty until first needed
  bool deleted = false;  // the release has ended: the file is gone
};

// A missing file is an empty state; a damaged one is an error.
Result<std::vector<StoredRelease>> LoadState(const std::string& path);

// Written to a temporary file beside `path`, synced, then renamed over it, so a
// crash leaves either the old state or the new one.
Status SaveState(const std::string& path, const std::vector<StoredRelease>& releases);

}  // namespace corvane::devcentre
