// The propagation of one file's changes split into its steps, from the marks
// the agent writes when CORVANE_CHANGE_PROBE is set (see common/change_probe.h).
//
//   ::setenv("CORVANE_CHANGE_PROBE", probe_path, 1);        // before the agent starts
//   ::setenv("CORVANE_CHANGE_PROBE_KEY", "f00000.txt", 1);
//   std::vector<ChangeTimes> times;  ... one entry per change: written, seen
//   std::string table = StepTable(probe_path, times);        // p50/p99 per step
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "latency_probe.h"

namespace corvane::bench {

// When the benchmark changed the file in the centre's tree, and when it saw the new content on disk.
struct ChangeTimes {
  Clock::time_point written;
  Clock::time_point seen;
};

// The steps in the order a change takes them, each with the step its second
// figure counts from (empty: the one before it); a step without marks is left
// out. The re-sent watch that names every file follows the pull of the release.
struct ChangeStep {
  std::string name;
  std::string from;
};
inline const std::vector<ChangeStep>& ChangeStepOrder() {
  static const std::vector<ChangeStep> order = {{"watch_answered", ""},
                                                {"pull_answered", ""},
                                                {"listeners_called", ""},
                                                {"agent_told", ""},
                                                {"write_begun", ""},
                                                {"stage_begun", ""},
                                                {"staging_written", ""},
                                                {"staged", ""},
                                                {"renamed", ""},
                                                {"post_command", ""},
                                                {"seen", ""},
                                                {"snapshot_written", ""},
                                                {"cache_written", ""},
                                                {"rewatch_begun", "pull_answered"},
                                                {"rewatch_sent", "rewatch_begun"}};
  return order;
}

// Per step: milliseconds since the change was written (p50, p99), and since
// the step before it in the order above (p50, p99), over all changes whose marks were found.
inline std::string StepTable(const std::string& probe_path, const std::vector<ChangeTimes>& changes) {
  struct Mark {
    std::string step;
    std::uint64_t version;
    std::int64_t ns;
  };
  std::vector<Mark> marks;
  {
    std::ifstream in(probe_path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      Mark mark;
      if (fields >> mark.step >> mark.version >> mark.ns) marks.push_back(mark);
    }
  }
  std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.ns < b.ns; });
  // A mark without a version belongs to the release pulled last before it.
  std::uint64_t last_pulled = 0;
  std::map<std::uint64_t, std::map<std::string, std::int64_t>> by_version;  // first mark of each step
  std::map<std::uint64_t, std::int64_t> first_seen;
  for (const Mark& mark : marks) {
    if (mark.step == "pull_answered" && mark.version > 0) last_pulled = mark.version;
    const std::uint64_t version = mark.version > 0 ? mark.version : last_pulled;
    if (version == 0) continue;
    by_version[version].emplace(mark.step, mark.ns);
    first_seen.emplace(version, mark.ns);
  }
  const auto ns_of = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  std::map<std::string, std::vector<double>> since_written, since_previous;
  std::size_t matched = 0;
  std::size_t before_rewatch = 0;  // changes written while the watch after the previous one was not yet sent
  std::uint64_t previous_version = 0;
  for (const ChangeTimes& change : changes) {
    // The change's release: the first one marked after it was written.
    const std::int64_t written = ns_of(change.written);
    std::uint64_t version = 0;
    std::int64_t earliest = 0;
    for (const auto& [v, at] : first_seen) {
      if (at > written && (version == 0 || at < earliest)) {
        version = v;
        earliest = at;
      }
    }
    if (version == 0) continue;
    ++matched;
    if (previous_version != 0) {
      const auto& before = by_version[previous_version];
      if (auto sent = before.find("rewatch_sent"); sent != before.end() && sent->second > written) ++before_rewatch;
    }
    previous_version = version;
    auto steps = by_version[version];
    steps["seen"] = ns_of(change.seen);
    std::int64_t previous = written;
    for (const ChangeStep& step : ChangeStepOrder()) {
      auto it = steps.find(step.name);
      if (it == steps.end()) continue;
      std::int64_t from = previous;
      if (!step.from.empty()) {
        auto base = steps.find(step.from);
        if (base == steps.end()) continue;
        from = base->second;
      } else {
        previous = it->second;
      }
      since_written[step.name].push_back(static_cast<double>(it->second - written) / 1e6);
      since_previous[step.name].push_back(static_cast<double>(it->second - from) / 1e6);
    }
  }
  std::string table;
  char row[160];
  std::snprintf(row, sizeof(row),
                "  %zu of %zu changes matched, %zu written before the agent's watch was sent again; ms since written "
                "p50 / p99, since the step before p50 / p99\n",
                matched, changes.size(), before_rewatch);
  table += row;
  for (const ChangeStep& step : ChangeStepOrder()) {
    auto& total = since_written[step.name];
    auto& delta = since_previous[step.name];
    if (total.empty()) continue;
    std::sort(total.begin(), total.end());
    std::sort(delta.begin(), delta.end());
    std::snprintf(row, sizeof(row), "  %-17s %8.2f %8.2f   %8.2f %8.2f\n", step.name.c_str(), Percentile(total, 0.5),
                  Percentile(total, 0.99), Percentile(delta, 0.5), Percentile(delta, 0.99));
    table += row;
  }
  return table;
}

}  // namespace corvane::bench
