/*
 * Parses a group's settings YAML into a map from file name to FileSettings, and makes a
 * fingerprint of one file's settings. ParseGroupSettings loads the text, walks the top-level map
 * and hands each entry to ParseFileSettings. ParseFileSettings checks each key against the five
 * known settings and reads text values through Scalar. The first failure stops the whole parse,
 * and its message names the entry and the key. Fingerprint joins the fields into one NUL-separated
 * string and hashes it with MD5.
 */
#include "devcentre/settings.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <exception>

#include "common/md5.h"

namespace corvane::devcentre {
namespace {

Result<std::string> Scalar(const YAML::Node& node, const std::string& where) {
  // A key with nothing after it (for example "path:") reads as empty text rather than an error; a
  // sequence or a map fails, with the location taken from `where`.
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) return Fail(fmt::format("{}: expected a text value", where));
  return node.Scalar();
}

Result<FileSettings> ParseFileSettings(const std::string& file, const YAML::Node& node) {
  FileSettings settings;
  // An entry with no value ("app.yaml:" alone) gives default settings, the same as having no entry
  // at all.
  if (node.IsNull()) return settings;
  if (!node.IsMap()) return Fail(fmt::format("entry \"{}\": expected a map of settings", file));
  for (const auto& item : node) {
    const std::string key = item.first.Scalar();
    const std::string where = fmt::format("entry \"{}\", key \"{}\"", file, key);
    const YAML::Node& value = item.second;
    // The three text settings share one path, and the conditional assignment below picks the field
    // by key.
    if (key == "encoding" || key == "path" || key == "postCmd") {
      auto text = Scalar(value, where);
      if (!text.ok()) return Fail(text.error());
      (key == "encoding" ? settings.encoding : key == "path" ? settings.path : settings.post_cmd) = *text;
    } else if (key == "encrypted") {
      bool flag = false;
      // A sequence or map, or text that yaml-cpp cannot read as a boolean (such as "maybe"), gets
      // the same error.
      if (!value.IsScalar() || !YAML::convert<bool>::decode(value, flag)) {
        return Fail(fmt::format("{}: expected true or false", where));
      }
      settings.encrypted = flag;
    } else if (key == "tags") {
      // "tags:" left empty keeps no tags and goes on to the next key.
      if (value.IsNull()) continue;
      if (!value.IsMap()) return Fail(fmt::format("{}: expected a map of tags", where));
      for (const auto& tag : value) {
        auto text = Scalar(tag.second, fmt::format("{}, tag \"{}\"", where, tag.first.Scalar()));
        if (!text.ok()) return Fail(text.error());
        // Assignment means a later tag with the same key replaces an earlier one.
        settings.tags[tag.first.Scalar()] = *text;
      }
    } else {
      // Any unrecognised key fails the whole group, so a misspelled setting is reported rather
      // than ignored.
      return Fail(fmt::format("{}: unknown setting (known: encoding, path, postCmd, encrypted, tags)", where));
    }
  }
  return settings;
}

}  // namespace

std::string FileSettings::Fingerprint() const {
  // Every field ends with NUL, so text moving between neighbouring fields still changes the fingerprint.
  std::string text;
  auto add = [&](std::string_view field) {
    text += field;
    text += '\0';
  };
  // Fields are added in a fixed order and tags in the map's sorted key order, so equal settings
  // always give the same fingerprint.
  add(encoding);
  add(path);
  add(post_cmd);
  // encrypted adds "1" or "0", so toggling it alone changes the hash.
  add(encrypted ? "1" : "0");
  for (const auto& [key, value] : tags) {
    add(key);
    add(value);
  }
  return Md5Hex(text);
}

Result<GroupSettings> ParseGroupSettings(std::string_view yaml_text) {
  try {
    const YAML::Node root = YAML::Load(std::string(yaml_text));
    GroupSettings settings;
    // A document that loads as null gives an empty map, so every file of the group is released
    // with empty settings.
    if (root.IsNull()) return settings;
    if (!root.IsMap()) return Fail("expected a map from file names to settings");
    for (const auto& item : root) {
      // A file name must be text, so keys that are sequences or maps fail the whole group.
      if (!item.first.IsScalar()) return Fail("expected file names as keys");
      const std::string file = item.first.Scalar();
      auto parsed = ParseFileSettings(file, item.second);
      if (!parsed.ok()) return Fail(parsed.error());
      settings[file] = std::move(parsed).value();
    }
    return settings;
  } catch (const std::exception& e) {
    // yaml-cpp reports syntax errors only by throwing; its text carries line and column.
    return Fail(e.what());
  }
}

}  // namespace corvane::devcentre
