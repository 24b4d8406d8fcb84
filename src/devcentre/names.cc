/*
 * Checks names from requests before they are used as paths under the centre's root. Namespace and
 * group must each be a single directory entry, so CheckSingle refuses an empty name, a NUL byte,
 * any '/' and whatever ComponentProblem refuses. A file name may span several directories, so
 * CheckFileName checks the whole name for length, NUL and a leading '/', then checks each
 * '/'-separated component. CheckFileKey runs the three checks in order and returns the first
 * failure.
 */
#include "devcentre/names.h"

#include <fmt/format.h>

#include "common/strings.h"
#include "devcentre/log.h"
#include "model.pb.h"

namespace corvane::devcentre {
namespace {

// Generous for a development tree, small enough that a hostile name cannot
// make the centre build paths the kernel refuses anyway.
constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::size_t kMaxComponentBytes = 255;

// Why `component` cannot be one directory entry below ROOT, or empty text.
std::string ComponentProblem(std::string_view component) {
  if (component.empty()) return "empty path component";
  // Tested before IsHidden, which would also catch them, so these get the more specific message.
  if (component == "." || component == "..") return "relative path component";
  if (IsHidden(component)) return "hidden path component";
  if (component.size() > kMaxComponentBytes) return "path component too long";
  return {};
}

Answered<void> CheckSingle(std::string_view what, std::string_view name, std::uint32_t code) {
  // Empty is tested first so the message reads "namespace is empty" rather than going through
  // ComponentProblem's "empty path component".
  if (name.empty()) return Fail(Answer{code, fmt::format("{} is empty", what)});
  std::string problem;
  if (name.find('\0') != std::string_view::npos) {
    problem = "NUL byte";
  } else if (name.find('/') != std::string_view::npos) {
    problem = "contains '/'";
  } else {
    problem = ComponentProblem(name);
  }
  if (!problem.empty()) return Fail(Answer{code, fmt::format("invalid {} {}: {}", what, Quoted(name), problem)});
  return {};
}

}  // namespace

Answered<void> CheckNamespace(std::string_view ns) { return CheckSingle("namespace", ns, v1::InvalidNamespaceName); }

Answered<void> CheckGroup(std::string_view group) {
  return CheckSingle("group", group, v1::InvalidConfigFileGroupName);
}

Answered<void> CheckFileName(std::string_view file) {
  const std::uint32_t code = v1::InvalidConfigFileName;
  if (file.empty()) return Fail(Answer{code, "file name is empty"});
  auto refuse = [&](std::string_view problem) {
    return Fail(Answer{code, fmt::format("invalid file name {}: {}", Quoted(file), problem)});
  };
  // The whole name is bounded here; each component is bounded separately by ComponentProblem.
  if (file.size() > kMaxNameBytes) return refuse("name too long");
  if (file.find('\0') != std::string_view::npos) return refuse("NUL byte");
  if (file.front() == '/') return refuse("absolute name");
  for (const auto& component : SplitAll(file, '/')) {
    if (auto problem = ComponentProblem(component); !problem.empty()) return refuse(problem);
  }
  return {};
}

Answered<void> CheckFileKey(const FileKey& key) {
  // Namespace, then group, then file: only the first failing part is reported.
  if (auto st = CheckNamespace(key.ns); !st.ok()) return st;
  if (auto st = CheckGroup(key.group); !st.ok()) return st;
  return CheckFileName(key.file);
}

}  // namespace corvane::devcentre
