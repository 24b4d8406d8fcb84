// The agent's two settings sources: the YAML settings file and the command
// line (the input cut at NUL bytes into arguments), then the checks and the
// request conversion every accepted setting goes through.
#include <cstdint>
#include <string>

#include "agent/args/converter.h"
#include "agent/args/input.h"
#include "fuzz/agent_log.h"
#include "fuzz/fuzz_support.h"

namespace {

using corvane::agent::model::AgentConfig;
namespace args = corvane::agent::args;

// The conversion relies on the checks: settings that pass them must convert.
void Exercise(const AgentConfig& config) {
  (void)config.String();
  if (config.FirstProblem()) return;
  (void)args::ConvertArgsByFiles(config.ConfigFiles);
  (void)args::ConvertArgsByGroup(config.ConfigGroups);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const corvane::fuzz::ScratchDir scratch("settings");
  static corvane::agent::logger::Logger& log = corvane::fuzz::QuietAgentLog(scratch.path());
  const std::string path = scratch.path() + "/corvane-config-agent.yaml";
  corvane::fuzz::PutFile(path, data, size);
  auto file = args::LoadSettingsFile(path);
  Exercise(file.config);

  const std::string text(reinterpret_cast<const char*>(data), size);
  auto command_line = args::ParseCommandLine("corvane-config-agent", corvane::fuzz::SplitAtNul(text));
  if (command_line.config) {
    Exercise(*command_line.config);
    Exercise(args::SortAgentConfig(log, *command_line.config, file.config));
  }
  return 0;
}
