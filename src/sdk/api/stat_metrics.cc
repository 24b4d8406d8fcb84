#include "corvane/stat_metrics.h"

#include <map>
#include <sstream>

#include "sdk/api/context_impl.h"
#include "sdk/flow/data/plugin_lookups.h"

namespace corvane {
namespace {

constexpr const char* kClientLabel = "client";

// One family of a rendering: its HELP and TYPE lines and its series lines.
struct Family {
  std::string help;
  std::string type;
  std::string series;
};

// Adds a rendering's families to `families`; a family seen before keeps its first HELP and TYPE.
void Merge(const std::string& text, std::map<std::string, Family>& families) {
  std::istringstream lines(text);
  std::string line;
  Family* current = nullptr;
  while (std::getline(lines, line)) {
    const bool help = line.starts_with("# HELP ");
    if (help || line.starts_with("# TYPE ")) {
      const std::string rest = line.substr(7);
      current = &families[rest.substr(0, rest.find(' '))];
      std::string& header = help ? current->help : current->type;
      if (header.empty()) header = line + "\n";
      continue;
    }
    if (current != nullptr && !line.empty() && !line.starts_with('#')) current->series += line + "\n";
  }
}

}  // namespace

std::string RenderStatMetrics(const std::vector<StatMetricsSource>& sources) {
  std::map<std::string, Family> families;
  for (const auto& source : sources) {
    if (!source.context || source.context->IsDestroyed()) continue;
    SDKContextImpl& context = Internals(*source.context);
    auto chain = GetStatReporterChain(context.GetPlugins(), context.GetConfig());
    if (!chain.ok()) continue;
    for (const auto& reporter : *chain) Merge(reporter->RenderExposition(kClientLabel, source.name), families);
  }
  std::string out;
  for (const auto& [name, family] : families) out += family.help + family.type + family.series;
  return out;
}

}  // namespace corvane
