/// @file
/// Serving the statistics of several client contexts on one listener of the
/// embedding program, instead of one listener per context.
///
/// Set the "prometheus" reporter's `servedPort` to the port the program
/// serves on (the context then opens no listener of its own and names that
/// port in its client report), and answer scrapes with RenderStatMetrics:
///
/// @code
/// YAML::Node prometheus;
/// prometheus["servedPort"] = "9464";
/// config->GetGlobal().GetStatReporter().GetPlugin().SetPluginConfigMap("prometheus", prometheus);
/// ...
/// std::string page = RenderStatMetrics({{"files", files_context}, {"groups", groups_context}});
/// @endcode
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/api.h"
#include "corvane/base/export.h"

namespace corvane {

/// One context's part of a combined metrics page.
struct StatMetricsSource {
  /// The value of the "client" label on each of the context's series.
  std::string name;
  /// A destroyed or null context adds nothing.
  std::shared_ptr<SDKContext> context;
};

/// The series of every statistics reporter of `sources` in the Prometheus text
/// exposition format: each family once (its HELP and TYPE lines first), then the
/// series of each context in turn, with the label "client" naming the context.
CORVANE_EXPORT std::string RenderStatMetrics(const std::vector<StatMetricsSource>& sources);

}  // namespace corvane
