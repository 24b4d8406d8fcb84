// What the agent shows an operator: its series in the Prometheus text format,
// its health, and the status of every mirrored file as JSON (and back, and as
// a table, for the status subcommand).
//
//   std::string page = RenderAgentMetrics(state, centre_up, {.version = "1.0", .revision = "abc"});
//   Health health = CheckHealth(state.Files(), centre_up, probe.DownFor(), std::chrono::minutes(1));
//   std::string json = StatusJson(state.Files(), health);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/subscribe/mirror_state.h"

namespace corvane::agent::observe {

struct BuildInfo {
  std::string version;
  std::string revision;
};

// The agent's own series. `centre_up`: nothing while not known yet.
std::string RenderAgentMetrics(const subscribe::MirrorState& state, std::optional<bool> centre_up,
                               const BuildInfo& build);

struct Health {
  bool ok = true;
  std::string reason;  // why not, for people: "centre unreachable for 75s; 1 file failing: ns#g#a"
};

// Unhealthy when the centre has been unreachable longer than `centre_grace`, or when a file is failing.
Health CheckHealth(const std::vector<subscribe::FileRecord>& files, std::optional<bool> centre_up,
                   std::chrono::steady_clock::duration centre_down_for,
                   std::chrono::steady_clock::duration centre_grace);

// {"healthy":true,"reason":"","files":[{"key":...,"path":...,"version":...,"md5":...,"state":"in_step",
//  "lastApplied":"2026-01-02T03:04:05Z","lastPostCommand":"success","lastError":""}, ...]}
std::string StatusJson(const std::vector<subscribe::FileRecord>& files, const Health& health);

// One row of the status table.
struct StatusRow {
  std::string key, state, path, version, md5, last_applied, last_post_command, last_error;
};
// The rows of a StatusJson text; nothing when it is not one.
std::optional<std::vector<StatusRow>> ParseStatusJson(const std::string& text);
// Aligned columns with a header line.
std::string StatusTable(const std::vector<StatusRow>& rows);
// Whether any row is failing or pending.
bool AnyFailingOrPending(const std::vector<StatusRow>& rows);

}  // namespace corvane::agent::observe
