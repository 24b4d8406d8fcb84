// FileContent: a configuration file's content as the library passes it
// between the repository, the file object and its listeners: the text of a
// release, or no value at all for a file that does not exist on the centre.
//
// Inside the library a missing file is this typed state, never a magic text,
// so a release whose content happens to be that text stays a release. The
// text kNotExistedFileContent is only what callers are shown where the API
// has no other way to say "does not exist" (the OldValue of an Added event).
//
//   FileContent gone = std::nullopt;          // deleted on the centre, or never released
//   FileContent empty = std::string();        // released, with 0 bytes
//   event.OldValue = ShownContent(gone);      // "@@not_existed@@"
#pragma once

#include <optional>
#include <string>

namespace corvane {

using FileContent = std::optional<std::string>;

// What the API shows for a file that does not exist.
inline constexpr const char* kNotExistedFileContent = "@@not_existed@@";

// The content's text, or kNotExistedFileContent for a file that does not exist.
inline std::string ShownContent(const FileContent& content) {
  return content ? *content : std::string(kNotExistedFileContent);
}

}  // namespace corvane
