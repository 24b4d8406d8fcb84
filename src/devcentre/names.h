// Identities of served files and the checks every name from a request passes.
//
// Requests are untrusted: a name must stay inside the centre's root and out of
// its dot-entries, so "..", absolute names, empty components, NUL bytes and
// components that start with '.' are refused before any look-up or write.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/result.h"

namespace corvane::devcentre {

// A response code of the wire protocol with the text that explains it.
struct Answer {
  std::uint32_t code = 0;
  std::string info;
};

template <typename T>
using Answered = Result<T, Answer>;

// ROOT/<ns>/<group>/<file>; `file` may contain '/'.
struct FileKey {
  std::string ns;
  std::string group;
  std::string file;

  auto operator<=>(const FileKey&) const = default;
  std::string Text() const { return ns + "/" + group + "/" + file; }
};

Answered<void> CheckNamespace(std::string_view ns);
Answered<void> CheckGroup(std::string_view group);
Answered<void> CheckFileName(std::string_view file);
Answered<void> CheckFileKey(const FileKey& key);

// True for an entry that is never served: any name that starts with '.'.
inline bool IsHidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

}  // namespace corvane::devcentre
