/*
 * Builds what an operator sees from a MirrorState. RenderAgentMetrics writes each family's HELP
 * and TYPE lines and then its samples. CheckHealth folds centre reachability and failing files
 * into one verdict, and StatusJson serialises the file records with that verdict. ParseStatusJson
 * reads that JSON back into string rows, StatusTable lays them out, and AnyFailingOrPending turns
 * them into the status command's exit code.
 */
#include "agent/observe/agent_report.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

namespace corvane::agent::observe {
namespace {

using subscribe::FileState;

// Escapes a Prometheus label value: a backslash or double quote gets a backslash in front, and a
// newline becomes the two characters \n, so a"b becomes a\"b; other bytes pass unchanged.
std::string LabelValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The text format wants these two lines before a family's samples.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

std::string Iso8601(std::chrono::system_clock::time_point when) {
  // Floors to whole seconds so the seconds field shows no fraction.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(when));
}

}  // namespace

std::string RenderAgentMetrics(const subscribe::MirrorState& state, std::optional<bool> centre_up,
                               const BuildInfo& build) {
  // Files and Counters are read once, so every sample on the page comes from the same two reads.
  const auto files = state.Files();
  const auto counters = state.Counters();
  std::string out;

  Family(out, "corvane_agent_build_info", "gauge", "Version and source revision of the running agent.");
  // Doubled braces are fmt's escape for a literal brace around the label set.
  fmt::format_to(std::back_inserter(out), "corvane_agent_build_info{{version=\"{}\",revision=\"{}\"}} 1\n",
                 LabelValue(build.version), LabelValue(build.revision));

  Family(out, "corvane_agent_centre_up", "gauge",
         "Whether the configuration centre answered the latest connection attempt (1) or not (0).");
  // A centre not known yet is reported as 0, the same as down.
  fmt::format_to(std::back_inserter(out), "corvane_agent_centre_up {}\n", centre_up.value_or(false) ? 1 : 0);

  Family(out, "corvane_agent_check_refusals_total", "counter",
         "Releases the file's check or a policy refused; the previous local copy stayed.");
  fmt::format_to(std::back_inserter(out), "corvane_agent_check_refusals_total {}\n", counters.check_refusals);

  Family(out, "corvane_agent_files", "gauge", "Mirrored files by state.");
  for (FileState each : subscribe::kFileStates) {
    // Every state in kFileStates gets a line, zero included, so each state's series exists even
    // when no file is in it; the files are walked once per state.
    const auto count = std::count_if(files.begin(), files.end(), [&](const auto& file) { return file.state == each; });
    fmt::format_to(std::back_inserter(out), "corvane_agent_files{{state=\"{}\"}} {}\n", subscribe::FileStateName(each),
                   count);
  }

  Family(out, "corvane_agent_last_applied_timestamp_seconds", "gauge",
         "Unix time of the latest release written to disk; 0 before the first.");
  // Seconds since the epoch with fractions, printed with three decimals; before the first apply
  // the value is 0.
  const double last_applied =
      counters.last_applied ? std::chrono::duration<double>(counters.last_applied->time_since_epoch()).count() : 0.0;
  fmt::format_to(std::back_inserter(out), "corvane_agent_last_applied_timestamp_seconds {:.3f}\n", last_applied);

  Family(out, "corvane_agent_post_command_duration_seconds", "histogram", "How long post commands ran.");
  // post_command_buckets is indexed in step with kPostCommandBuckets, so it must have at least as
  // many entries. The +Inf bucket then takes the total count, since the last bucket holds every
  // run.
  for (std::size_t i = 0; i < subscribe::kPostCommandBuckets.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "corvane_agent_post_command_duration_seconds_bucket{{le=\"{}\"}} {}\n",
                   subscribe::kPostCommandBuckets[i], counters.post_command_buckets[i]);
  }
  fmt::format_to(std::back_inserter(out),
                 "corvane_agent_post_command_duration_seconds_bucket{{le=\"+Inf\"}} {}\n"
                 "corvane_agent_post_command_duration_seconds_sum {}\n"
                 "corvane_agent_post_command_duration_seconds_count {}\n",
                 counters.post_command_count, counters.post_command_seconds, counters.post_command_count);

  // Both results are always shown, so a rate over them exists before the first failure.
  Family(out, "corvane_agent_post_command_runs_total", "counter", "Post command runs by result.");
  // Any other result name in post_command_runs is not shown.
  for (const char* result : {"failure", "success"}) {
    const auto it = counters.post_command_runs.find(result);
    fmt::format_to(std::back_inserter(out), "corvane_agent_post_command_runs_total{{result=\"{}\"}} {}\n", result,
                   it == counters.post_command_runs.end() ? 0 : it->second);
  }

  Family(out, "corvane_agent_release_failures_total", "counter",
         "Releases that could not be applied, by reason (fetch: not received from the centre; write: not written).");
  // fetch and write start at 0 so both always appear; other reasons from release_failures are
  // added, and the std::map orders the lines by reason.
  std::map<std::string, std::uint64_t> failures = {{"fetch", 0}, {"write", 0}};
  for (const auto& [reason, count] : counters.release_failures) failures[reason] = count;
  for (const auto& [reason, count] : failures) {
    fmt::format_to(std::back_inserter(out), "corvane_agent_release_failures_total{{reason=\"{}\"}} {}\n",
                   LabelValue(reason), count);
  }

  Family(out, "corvane_agent_releases_applied_total", "counter", "Releases written to disk.");
  fmt::format_to(std::back_inserter(out), "corvane_agent_releases_applied_total {}\n", counters.releases_applied);

  Family(out, "corvane_agent_repairs_total", "counter",
         "Local copies changed on this host and written again from their snapshot (repairInterval).");
  fmt::format_to(std::back_inserter(out), "corvane_agent_repairs_total {}\n", counters.repairs);
  return out;
}

Health CheckHealth(const std::vector<subscribe::FileRecord>& files, std::optional<bool> centre_up,
                   std::chrono::steady_clock::duration centre_down_for,
                   std::chrono::steady_clock::duration centre_grace) {
  Health health;
  // A centre never heard from counts as not up, so it turns unhealthy once the time down passes
  // the grace. For example, 75s down with a 60s grace gives "centre unreachable for 75s".
  if (centre_up != true && centre_down_for > centre_grace) {
    health.ok = false;
    health.reason = fmt::format("centre unreachable for {}s",
                                std::chrono::duration_cast<std::chrono::seconds>(centre_down_for).count());
  }
  std::string failing;
  int count = 0;
  for (const auto& file : files) {
    if (file.state != FileState::kFailing) continue;
    ++count;
    // Keys are joined with ", " in the order of the records.
    failing += (failing.empty() ? "" : ", ") + file.key;
  }
  if (count > 0) {
    health.ok = false;
    // Appended after any centre reason with "; ", and "file" takes an "s" from two on: "centre
    // unreachable for 75s; 2 files failing: a, b".
    health.reason += fmt::format("{}{} file{} failing: {}", health.reason.empty() ? "" : "; ", count,
                                 count == 1 ? "" : "s", failing);
  }
  return health;
}

std::string StatusJson(const std::vector<subscribe::FileRecord>& files, const Health& health) {
  // ordered_json keeps keys in insertion order, so the text reads healthy, reason, then files.
  nlohmann::ordered_json doc;
  doc["healthy"] = health.ok;
  doc["reason"] = health.reason;
  // Set to an empty array first, so a mirror with no files still gives "files":[] and not null.
  doc["files"] = nlohmann::ordered_json::array();
  for (const auto& file : files) {
    nlohmann::ordered_json entry;
    entry["key"] = file.key;
    entry["path"] = file.path;
    entry["version"] = file.version;
    entry["md5"] = file.md5;
    entry["state"] = std::string(subscribe::FileStateName(file.state));
    // Missing times and results become empty strings rather than null; ParseStatusJson reads both
    // back as empty.
    entry["lastApplied"] = file.last_applied ? Iso8601(*file.last_applied) : "";
    entry["lastPostCommand"] =
        file.last_post_command ? std::string(subscribe::PostCommandResultName(*file.last_post_command)) : "";
    entry["lastError"] = file.last_error;
    doc["files"].push_back(std::move(entry));
  }
  // Replaced, not refused: a path or an error text may hold bytes that are not UTF-8.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<std::vector<StatusRow>> ParseStatusJson(const std::string& text) {
  // With exceptions off, bad text parses to a discarded value, which fails is_object and gives
  // nothing.
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_array()) return std::nullopt;
  std::vector<StatusRow> rows;
  // Strings are taken as they are, an unsigned 0 (version not known) shows empty, and anything
  // else is dumped as JSON text, so version 7 becomes "7".
  auto text_of = [](const nlohmann::json& entry, const char* name) -> std::string {
    if (!entry.contains(name)) return "";
    const auto& value = entry[name];
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_unsigned() && value.get<std::uint64_t>() == 0) return "";
    return value.dump();
  };
  for (const auto& entry : doc["files"]) {
    // One entry that is not an object rejects the whole text instead of being skipped.
    if (!entry.is_object()) return std::nullopt;
    rows.push_back({text_of(entry, "key"), text_of(entry, "state"), text_of(entry, "path"), text_of(entry, "version"),
                    text_of(entry, "md5"), text_of(entry, "lastApplied"), text_of(entry, "lastPostCommand"),
                    text_of(entry, "lastError")});
  }
  return rows;
}

std::string StatusTable(const std::vector<StatusRow>& rows) {
  const std::vector<std::string> header = {"FILE", "STATE",   "PATH",         "VERSION",
                                           "MD5",  "APPLIED", "POST COMMAND", "ERROR"};
  std::vector<std::vector<std::string>> table = {header};
  for (const auto& row : rows) {
    table.push_back(
        {row.key, row.state, row.path, row.version, row.md5, row.last_applied, row.last_post_command, row.last_error});
  }
  // Each column is as wide as its longest cell, header included.
  std::vector<std::size_t> width(header.size(), 0);
  for (const auto& line : table) {
    for (std::size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
  }
  std::string out;
  for (const auto& line : table) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
      text += line[i];
      // Every cell but the last is padded to its column width plus two spaces; "FILE" in a column
      // 6 wide gets 4 spaces.
      if (i + 1 < line.size()) text += std::string(width[i] - line[i].size() + 2, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  }
  return out;
}

// Compares state names as text, so rows from the agent's JSON and rows built from snapshots are
// judged alike.
bool AnyFailingOrPending(const std::vector<StatusRow>& rows) {
  return std::any_of(rows.begin(), rows.end(),
                     [](const StatusRow& row) { return row.state == "failing" || row.state == "pending"; });
}

}  // namespace corvane::agent::observe
