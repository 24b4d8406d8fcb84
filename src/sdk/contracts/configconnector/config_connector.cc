/*
 * Implements the helpers of the connector's file record: labels, tag lookups and a form for logs.
 * It also registers the ConfigConnector interface once per process.
 */
#include "sdk/contracts/configconnector/config_connector.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "common/json_text.h"
#include "sdk/contracts/registry.h"

namespace corvane::configconnector {
namespace {

std::string FirstTagValue(const std::vector<ConfigFileTag>& tags, const char* key) {
  for (const auto& tag : tags) {
    // The first matching tag wins; an absent tag and an empty one both give an empty string.
    if (tag.Key == key) return tag.Value;
  }
  return "";
}

}  // namespace

std::map<std::string, std::string> ConfigFileRecord::GetLabels() const {
  std::map<std::string, std::string> labels;
  for (const auto& tag : Tags) labels[tag.Key] = tag.Value;
  return labels;
}

std::string ConfigFileRecord::GetDataKey() const { return FirstTagValue(Tags, kDataKeyTag); }
std::string ConfigFileRecord::GetEncryptAlgo() const { return FirstTagValue(Tags, kEncryptAlgoTag); }

std::string ConfigFileRecord::String() const {
  // "null" stands for no tags; otherwise the tags are written as a JSON array.
  std::string tags = "null";
  if (!Tags.empty()) {
    // Ordered JSON keeps Key before Value in every item.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& tag : Tags) {
      nlohmann::ordered_json item = nlohmann::ordered_json::object();
      item["Key"] = tag.Key;
      item["Value"] = tag.Key == kDataKeyTag ? std::string() : tag.Value;  // the data key never reaches a log
      array.push_back(std::move(item));
    }
    tags = WriteJson(array);
  }
  // The fields are joined with no separator between them, as in "namespace=ns1group=g1...".
  return fmt::format("namespace={}group={}file_name={}version={}encrypt={}tags={}", Namespace, FileGroup, FileName,
                     Version, Encrypted ? "true" : "false", tags);
}

void RegisterConfigConnectorType() {
  // call_once makes repeated calls, from several implementations or threads, register only once.
  static std::once_flag once;
  std::call_once(once,
                 [] { RegisterPluginInterface(TypeConfigConnector, InterfaceOf<ConfigConnector>("ConfigConnector")); });
}

}  // namespace corvane::configconnector
