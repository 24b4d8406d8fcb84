#include "agent/persistence/paths.h"

#include <filesystem>
#include <system_error>

namespace corvane::agent::persistence {
namespace {

struct StartupPaths {
  std::string cwd;
  std::string work_path = ".";
  std::string data_path = "./.corvane/";
};

StartupPaths& Paths() {
  static StartupPaths paths;
  return paths;
}

}  // namespace

void InitStartupPaths() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  InitStartupPathsFrom(ec ? std::string() : cwd.string());
}

void InitStartupPathsFrom(const std::string& cwd) {
  auto& paths = Paths();
  paths.cwd = cwd;
  paths.work_path = cwd.empty() ? "." : std::filesystem::path(cwd).parent_path().string();
  if (paths.work_path.empty()) paths.work_path = ".";  // a relative single-component directory
  paths.data_path = paths.work_path;
  paths.data_path.append("/.corvane/");
}

void SetDataPath(const std::string& data_path) {
  Paths().data_path = data_path.empty() || data_path.back() == '/' ? data_path : data_path + "/";
}

const std::string& Cwd() { return Paths().cwd; }
const std::string& WorkPath() { return Paths().work_path; }
const std::string& DataPath() { return Paths().data_path; }

}  // namespace corvane::agent::persistence
