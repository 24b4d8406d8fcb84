/*
 * Splits "#"-joined key text and builds a GroupKey or FileKey only when the part count matches and
 * no part is empty. Because SplitAtHash keeps empty parts, "ns#", "#g" and "a##b" all fail instead
 * of passing as shorter keys.
 */
#include "agent/model/keys.h"

#include <vector>

namespace corvane::agent::model {
namespace {

// Every "#" separates: "a##b" has an empty middle part, which the callers refuse.
std::vector<std::string> SplitAtHash(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t hash = text.find('#', start);
    // For the last part the length is npos, which takes the rest; a trailing "#" leaves a final
    // empty part, so "ns#" gives {"ns", ""}.
    parts.emplace_back(text.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start));
    if (hash == std::string_view::npos) return parts;
    start = hash + 1;
  }
}

bool AllNonEmpty(const std::vector<std::string>& parts) {
  for (const auto& part : parts) {
    if (part.empty()) return false;
  }
  return true;
}

}  // namespace

std::optional<GroupKey> GroupKey::Parse(std::string_view text) {
  auto parts = SplitAtHash(text);
  if (parts.size() != 2 || !AllNonEmpty(parts)) return std::nullopt;
  return GroupKey{std::move(parts[0]), std::move(parts[1])};
}

std::optional<FileKey> FileKey::Parse(std::string_view text) {
  auto parts = SplitAtHash(text);
  if (parts.size() != 3 || !AllNonEmpty(parts)) return std::nullopt;
  return FileKey{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
}

}  // namespace corvane::agent::model
