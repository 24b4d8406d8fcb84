/*
 * Holds one plugin type's settings by plugin name, each entry either a typed record or a raw YAML
 * map kept until defaulting. Init fills one empty record per registered kind, and
 * SetPluginConfigMap stores a map as it was read. SetDefault drops unregistered names, turns maps
 * into records and defaults every record. Verify and the lookups see only records, while
 * EncodeYaml writes records encoded and maps as copies.
 */
#include "corvane/config/plugin_configs.h"

#include <fmt/format.h>

#include "sdk/config/plugin_config_registry.h"

namespace corvane {
namespace {

// A map entry is read as a settings file would be: written out as YAML text and
// read back into a fresh record of the registered kind. A map that does not fit
// the record leaves the record empty, for defaulting to fill.
std::unique_ptr<BaseConfig> RecordFromMap(const YAML::Node& map, const ConfigKind& kind) {
  // A failed decode is answered with a second fresh record, so a half-filled record never escapes.
  auto record = kind.NewRecord();
  try {
    // Dumping to text and loading it back makes the map go through the same decoding path as a
    // settings file.
    const std::string text = YAML::Dump(map);
    if (record->DecodeYaml(YAML::Load(text)).ok()) return record;
  } catch (const YAML::Exception&) {
    // Not writable or not readable as YAML: same outcome as a map that does not fit.
  }
  return kind.NewRecord();
}

}  // namespace

void PluginConfigs::Init() {
  entries_.clear();
  for (const auto& [name, kind] : ConfigKindsOf(type_)) entries_.emplace(name, kind.NewRecord());
}

void PluginConfigs::SetDefault() {
  const ConfigKinds& kinds = ConfigKindsOf(type_);
  // Names no longer registered are removed, maps stored for unknown plugins included.
  std::erase_if(entries_, [&](const auto& entry) { return kinds.find(entry.first) == kinds.end(); });
  for (const auto& [name, kind] : kinds) {
    std::unique_ptr<BaseConfig> record;
    if (auto it = entries_.find(name); it != entries_.end()) {
      // The moved-from pointer is never read: insert_or_assign below overwrites this entry.
      if (auto* stored = std::get_if<std::unique_ptr<BaseConfig>>(&it->second)) {
        record = std::move(*stored);
      } else {
        record = RecordFromMap(std::get<YAML::Node>(it->second), kind);
      }
    }
    // A registered kind with no entry yet gets a fresh record.
    if (!record) record = kind.NewRecord();
    // Every record, stored or new, is defaulted on each call.
    record->SetDefault();
    entries_.insert_or_assign(name, std::move(record));
  }
}

Status PluginConfigs::Verify() const {
  for (const auto& [name, entry] : entries_) {
    const auto* record = std::get_if<std::unique_ptr<BaseConfig>>(&entry);
    // Maps and null records are skipped; the first failing record ends the check.
    if (record == nullptr || *record == nullptr) continue;
    if (auto st = (*record)->Verify(); !st.ok()) {
      return Fail(fmt::format("fail to verify plugin {} config, err is {}", name, st.error().message()));
    }
  }
  return Ok();
}

// Rejects unregistered names and values of another dynamic type (a null value is shown as
// "<nil>"). The value is defaulted and verified before it is stored, so on failure the old entry
// stays.
Status PluginConfigs::SetPluginConfig(const std::string& plugin_name, std::unique_ptr<BaseConfig> value) {
  const ConfigKind* kind = FindConfigKind(type_, plugin_name);
  if (kind == nullptr) {
    return Fail(fmt::format("config not registered for plugin(type {}, name {})", type_, plugin_name));
  }
  if (value == nullptr || !kind->Matches(*value)) {
    return Fail(fmt::format("type {} not match config type {} for plugin(type {}, name {})",
                            value ? ConfigKindName(*value) : std::string("<nil>"), kind->name, type_, plugin_name));
  }
  value->SetDefault();
  if (auto st = value->Verify(); !st.ok()) {
    return Fail(fmt::format("Fail to verify config value of {}:{}:  {}", type_, plugin_name, st.error().message()));
  }
  // Replaces whatever the name held, map or record.
  entries_.insert_or_assign(plugin_name, std::move(value));
  return Ok();
}

// Stored unchecked: the map is decoded at the next SetDefault, or dropped then if the name is not
// registered.
void PluginConfigs::SetPluginConfigMap(const std::string& plugin_name, YAML::Node map) {
  entries_.insert_or_assign(plugin_name, std::move(map));
}

const BaseConfig* PluginConfigs::GetPluginConfig(std::string_view plugin_name) const {
  auto it = entries_.find(plugin_name);
  if (it == entries_.end()) return nullptr;
  const auto* record = std::get_if<std::unique_ptr<BaseConfig>>(&it->second);
  // A name that still holds a map gives null, as if absent.
  return record != nullptr ? record->get() : nullptr;
}

BaseConfig* PluginConfigs::GetPluginConfig(std::string_view plugin_name) {
  // Reuses the const lookup; the object is non-const here, so the record returned may be changed.
  return const_cast<BaseConfig*>(std::as_const(*this).GetPluginConfig(plugin_name));
}

YAML::Node PluginConfigs::EncodeYaml() const {
  YAML::Node node(YAML::NodeType::Map);
  for (const auto& [name, entry] : entries_) {
    if (const auto* record = std::get_if<std::unique_ptr<BaseConfig>>(&entry)) {
      // Null records are left out; maps are deep-copied so the output shares no nodes with the
      // stored map.
      if (*record) node[name] = (*record)->EncodeYaml();
    } else {
      node[name] = YAML::Clone(std::get<YAML::Node>(entry));
    }
  }
  return yaml_fields::InlineWhenEmpty(node);
}

}  // namespace corvane
