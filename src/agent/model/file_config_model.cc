/*
 * Derives the key text, log text and on-host path of a mirrored file's model, and checks that a
 * name stays inside the directory it is joined to.
 */
#include "agent/model/file_config_model.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/model/keys.h"

namespace corvane::agent::model {

bool IsContainedName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  // Using start <= size also checks the empty part after a trailing slash; only a part that is
  // exactly ".." fails, so "a..b" and "a//b" pass but "a/.." does not.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string KeyText(const FileConfigModel& model) {
  return FileKey{.Namespace = model.Namespace, .Group = model.Group, .FileName = model.FileName}.Text();
}

// Plain concatenation: the path is neither normalised nor checked for containment here.
std::string LocalPath(const FileConfigModel& model) { return model.Persistent.Path + "/" + model.FileName; }

std::string ToLogText(const FileConfigModel& model) {
  return fmt::format(
      "{{Namespace:{} Group:{} FileName:{} Persistent:{{Encoding:{} Path:{} PostCmd:{}}} Content: FileMd5:{}}}",
      model.Namespace, model.Group, model.FileName, model.Persistent.Encoding, model.Persistent.Path,
      model.Persistent.PostCmd, model.FileMd5);
}

}  // namespace corvane::agent::model
