/*
 * Implements the status subcommand. It asks a running agent's /status page, and when no agent
 * answers it builds the same rows from the snapshot files under the data directory, comparing each
 * recorded MD5 with the file on disk. Flags left empty are filled from the settings file. The
 * table goes to stdout, and the exit code is 0 when all is well, 1 when a row is failing or
 * pending, 2 for bad flags and 3 when there is nothing usable to read.
 */
#include "agent/observe/status_command.h"

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "agent/args/converter.h"
#include "agent/args/flag_set.h"
#include "agent/args/input.h"
#include "agent/model/agent_config.h"
#include "agent/model/host_port.h"
#include "agent/observe/agent_report.h"
#include "agent/persistence/file_output.h"
#include "agent/persistence/paths.h"

namespace corvane::agent::observe {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> AskRunningAgent(const std::string& address) {
  const auto where = model::HostPort::Parse(address);
  if (!where || !where->Port) return std::nullopt;
  // Short timeouts keep the command from hanging on an address where nothing answers.
  httplib::Client client(where->Host, static_cast<int>(*where->Port));
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(5));
  auto answer = client.Get("/status");
  // A transport failure or a non-200 answer counts as no agent, and the caller falls back to the
  // snapshots.
  if (!answer || answer->status != 200) return std::nullopt;
  return answer->body;
}

std::string Text(const nlohmann::json& record, const char* name) {
  // Missing or non-string fields read as empty.
  return record.contains(name) && record[name].is_string() ? record[name].get<std::string>() : "";
}

// A row from one snapshot record: in step when the local copy is still what was written.
std::optional<StatusRow> RowOf(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  const std::string name = Text(record, "FileName");
  // A record without a file name gives no row.
  if (name.empty()) return std::nullopt;
  std::string dir;
  if (record.contains("Persistent") && record["Persistent"].is_object()) dir = Text(record["Persistent"], "Path");
  StatusRow row;
  row.key = Text(record, "Namespace") + "#" + Text(record, "Group") + "#" + name;
  row.path = dir.empty() ? "" : dir + "/" + name;
  row.md5 = Text(record, "FileMd5");
  // Without a directory there is no path to hash, so the row becomes pending with the error "no
  // path".
  const auto on_disk = row.path.empty() ? Result<std::string>(Fail("no path")) : persistence::GetFileMD5(row.path);
  if (on_disk.ok() && *on_disk == row.md5) {
    row.state = "in_step";
  } else {
    // The agent repairs it when it runs again.
    row.state = "pending";
    row.last_error = on_disk.ok() ? "local copy differs from what was written" : on_disk.error().message();
  }
  return row;
}

std::vector<StatusRow> ReadSnapshots(const std::string& data_dir) {
  std::vector<StatusRow> rows;
  std::error_code ec;
  // Errors end the walk quietly and unreadable directories are skipped, so the rows may be partial
  // instead of the command failing.
  for (fs::recursive_directory_iterator it(data_dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string path = it->path().string();
    // Snapshot files are recognised by how their path ends, at any depth below the data directory.
    const bool file_snapshot = path.ends_with(persistence::kFileSnapshot);
    const bool group_snapshot = path.ends_with(persistence::kGroupSnapshot);
    if (!file_snapshot && !group_snapshot) continue;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // An unreadable or broken file parses to a discarded value, which both RowOf and is_object
    // reject.
    const auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (file_snapshot) {
      if (auto row = RowOf(doc)) rows.push_back(std::move(*row));
    } else if (doc.is_object()) {
      for (const auto& [name, record] : doc.items()) {
        if (auto row = RowOf(record)) rows.push_back(std::move(*row));
      }
    }
  }
  // Sorted by key so the table does not depend on directory order.
  std::sort(rows.begin(), rows.end(), [](const StatusRow& a, const StatusRow& b) { return a.key < b.key; });
  return rows;
}

}  // namespace

int RunStatusCommand(const std::string& program, const std::vector<std::string>& args) {
  args::FlagSet flags(program + " status");
  std::string address, settings_file, data_dir;
  flags.String("metrics-address", &address, "",
               std::string("the running agent's metrics address (default: the settings file's, else ") +
                   model::kDefaultMetricsAddress + ")");
  flags.String("config", &settings_file, args::SettingsFilePath(), "settings file");
  flags.String("data-dir", &data_dir, "", "data directory read when the agent is not running");
  flags.ShownDefault("data-dir", "the settings file's agent.dataDir, else " + args::DefaultDataDir());
  const auto parsed = flags.Parse(args);
  if (parsed.outcome == args::FlagSet::Outcome::kHelp) {
    std::fputs(flags.Usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == args::FlagSet::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), flags.Usage().c_str());
    return 2;
  }
  // The settings file is read only when a flag was left empty.
  if (address.empty() || data_dir.empty()) {
    const args::SettingsFile file = args::LoadSettingsFile(settings_file);
    if (address.empty()) {
      address = file.config.MetricsAddress.empty() ? model::kDefaultMetricsAddress : file.config.MetricsAddress;
    }
    // As the agent resolves it: the flag, else the settings file's agent.dataDir, else the derived default.
    model::AgentConfig paths;
    // Seeding DataDir with the flag's value, even when empty, lets ResolvePaths fill it the same
    // way the agent does.
    paths.DataDir = data_dir;
    args::ResolvePaths(paths, file.config);
    data_dir = paths.DataDir;
  }

  std::vector<StatusRow> rows;
  std::string source;
  // kMetricsOff means the agent serves no endpoint, so the command goes straight to the snapshots.
  if (auto body = address == model::kMetricsOff ? std::nullopt : AskRunningAgent(address)) {
    auto parsed_rows = ParseStatusJson(*body);
    if (!parsed_rows) {
      std::fprintf(stderr, "%s status: %s answered something that is not a status\n", program.c_str(), address.c_str());
      // 3: something answered, but not with a status.
      return 3;
    }
    rows = std::move(*parsed_rows);
    source = "the running agent at " + address;
  } else {
    std::error_code ec;
    if (!fs::is_directory(data_dir, ec)) {
      std::fprintf(stderr, "%s status: no agent answers at %s and there is no data directory %s\n", program.c_str(),
                   address.c_str(), data_dir.c_str());
      return 3;
    }
    rows = ReadSnapshots(data_dir);
    source = "the snapshots in " + data_dir + " (no agent answers at " + address + ")";
  }
  std::printf("from %s\n%s", source.c_str(), StatusTable(rows).c_str());
  std::fflush(stdout);
  // Rows from the running agent keep the agent's order; only rows built from snapshots were
  // sorted.
  return AnyFailingOrPending(rows) ? 1 : 0;
}

}  // namespace corvane::agent::observe
