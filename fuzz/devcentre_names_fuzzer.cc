// The development centre's untrusted names and its group settings: the
// input's first byte picks a name check (namespace, group, file, whole key cut
// at NUL bytes) or the sidecar YAML parser. A name that passes must stay
// inside the tree: no ".." part, no absolute path, no hidden entry.
#include <cstdint>
#include <string>
#include <string_view>

#include "devcentre/names.h"
#include "devcentre/settings.h"
#include "fuzz/fuzz_support.h"

namespace dc = corvane::devcentre;

namespace {

// Traps on a name that was accepted although it could leave or hide in the tree.
void RequireInside(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) __builtin_trap();
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || dc::IsHidden(part)) __builtin_trap();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (dc::CheckNamespace(text).ok()) RequireInside(text);
      break;
    case 1:
      if (dc::CheckGroup(text).ok()) RequireInside(text);
      break;
    case 2:
      if (dc::CheckFileName(text).ok()) RequireInside(text);
      break;
    case 3: {
      auto parts = corvane::fuzz::SplitAtNul(text);
      parts.resize(3);
      const dc::FileKey key{parts[0], parts[1], parts[2]};
      if (dc::CheckFileKey(key).ok()) RequireInside(key.Text());
      break;
    }
    default:
      if (auto settings = dc::ParseGroupSettings(text); settings.ok()) {
        for (const auto& [name, file] : *settings) (void)file.Fingerprint();
      }
      break;
  }
  return 0;
}
