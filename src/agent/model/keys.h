// The names of mirrored groups and files as the settings write them:
// "namespace#group" and "namespace#group#file name".
//
//   auto key = FileKey::Parse("ns#app#a.yaml");   // nothing when not exactly three non-empty parts
//   key->Text();                                   // "ns#app#a.yaml" again
//   key->Of();                                     // GroupKey{"ns", "app"}
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::agent::model {

struct GroupKey {
  std::string Namespace;
  std::string Group;

  // Exactly two non-empty parts separated by "#".
  static std::optional<GroupKey> Parse(std::string_view text);
  [[nodiscard]] std::string Text() const { return Namespace + "#" + Group; }
  auto operator<=>(const GroupKey&) const = default;
};

struct FileKey {
  std::string Namespace;
  std::string Group;
  std::string FileName;

  // Exactly three non-empty parts separated by "#".
  static std::optional<FileKey> Parse(std::string_view text);
  [[nodiscard]] std::string Text() const { return Namespace + "#" + Group + "#" + FileName; }
  [[nodiscard]] GroupKey Of() const { return {Namespace, Group}; }
  auto operator<=>(const FileKey&) const = default;
};

}  // namespace corvane::agent::model
