#include "agent/model/file_config_model.h"

#include <fmt/format.h>

namespace corvane::agent::model {

std::string LocalPath(const FileConfigModel& model) { return model.Persistent.Path + "/" + model.FileName; }

std::string ToLogText(const FileConfigModel& model) {
  return fmt::format(
      "{{Namespace:{} Group:{} FileName:{} Persistent:{{Encoding:{} Path:{} PostCmd:{}}} Content: FileMd5:{}}}",
      model.Namespace, model.Group, model.FileName, model.Persistent.Encoding, model.Persistent.Path,
      model.Persistent.PostCmd, model.FileMd5);
}

}  // namespace corvane::agent::model
