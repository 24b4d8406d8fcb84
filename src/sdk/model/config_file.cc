/*
 * Turns a request mode into its text and checks that file metadata names a namespace, group and
 * file.
 */
#include "corvane/config_file.h"

namespace corvane {

std::string RequestModeText(GetConfigFileRequestMode mode) {
  const auto index = static_cast<std::size_t>(mode);
  // A mode beyond the table's end gives an empty string instead of reading past the table.
  return index < ConfigFileRequestMode2Str.size() ? ConfigFileRequestMode2Str[index] : "";
}

// Checks run in order and stop at the first failure, so only one problem is reported.
Status CheckConfigFileMetadata(const ConfigFileMetadata* metadata) {
  if (metadata == nullptr) return Fail("configFileMetadata is nil");
  if (metadata->GetNamespace().empty()) return Fail("namespace connot be empty");
  if (metadata->GetFileGroup().empty()) return Fail("fileGroup cannot be empty");
  if (metadata->GetFileName().empty()) return Fail("fileName cannot be empty");
  return Ok();
}

}  // namespace corvane
