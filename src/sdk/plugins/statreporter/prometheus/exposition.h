// A small registry of gauge families written in the Prometheus text
// exposition format (version 0.0.4): what a scraper or a push gateway reads.
//
// Families are written sorted by name, series sorted by their label values,
// so two renderings of the same values are byte-identical. Every family is
// written with its HELP and TYPE lines even while it holds no series.
//
//   ExpositionRegistry registry;
//   auto family = registry.RegisterGauge("upstream_rq_total", "total of request per period", {"callee_service"});
//   (*family)->Set({"orders"}, 3);
//   std::string text = registry.Render();
//   // # HELP upstream_rq_total total of request per period
//   // # TYPE upstream_rq_total gauge
//   // upstream_rq_total{callee_service="orders"} 3
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::prometheus {

class GaugeFamily {
 public:
  GaugeFamily(std::string name, std::string help, std::vector<std::string> label_names);

  const std::string& Name() const { return name_; }
  const std::vector<std::string>& LabelNames() const { return label_names_; }

  // `label_values` in the order of LabelNames(); a wrong count is a programming error and is ignored.
  void Set(const std::vector<std::string>& label_values, double value);
  void Remove(const std::vector<std::string>& label_values);
  std::size_t SeriesCount() const;

  // Appends the HELP and TYPE lines and one line per series; `extra`, when
  // given, is a label (name, value) put before the family's own.
  void Render(std::string& out, const std::pair<std::string, std::string>* extra = nullptr) const;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  mutable SharedMutex mu_;
  std::map<std::vector<std::string>, double> series_ GUARDED_BY(mu_);
};

class ExpositionRegistry {
 public:
  // Fails for an invalid metric or label name, a repeated label name or a name already registered.
  Result<std::shared_ptr<GaugeFamily>> RegisterGauge(std::string name, std::string help,
                                                     std::vector<std::string> label_names);
  std::string Render() const;
  // The same with the label (name, value) put first in every series.
  std::string Render(const std::string& label, const std::string& value) const;

 private:
  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<GaugeFamily>> families_ GUARDED_BY(mu_);  // by name
};

// Label value escaping: backslash, double quote and newline.
std::string EscapeLabelValue(std::string_view value);
// HELP text escaping: backslash and newline.
std::string EscapeHelp(std::string_view help);
// A sample value as the format writes it: shortest round-trip decimal, "+Inf", "-Inf", "NaN".
std::string FormatSampleValue(double value);

}  // namespace corvane::prometheus
