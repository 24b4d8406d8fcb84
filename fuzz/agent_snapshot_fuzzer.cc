// The agent's file and group snapshots as read back from its data directory.
// The first input byte picks the kind; the rest is the snapshot's text.
#include <cstdint>
#include <string>

#include "agent/persistence/paths.h"
#include "agent/persistence/snapshot.h"
#include "fuzz/agent_log.h"
#include "fuzz/fuzz_support.h"

namespace persistence = corvane::agent::persistence;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The data directory is <scratch>/.corvane/.
  static const corvane::fuzz::ScratchDir scratch("snapshot");
  static const persistence::DataDir dir = [&] {
    std::filesystem::create_directories(scratch.path() + "/.corvane/ns.group");
    return persistence::DataDir(corvane::fuzz::QuietAgentLog(scratch.path()), scratch.path() + "/.corvane/");
  }();
  if (size == 0) return 0;

  corvane::agent::model::FileConfigModel key;
  key.Namespace = "ns";
  key.Group = "group";
  key.FileName = "app.yaml";
  if (data[0] % 2 == 0) {
    corvane::fuzz::PutFile(persistence::FileSnapshotPath(dir, key), data + 1, size - 1);
    auto record = persistence::GetOldFileSnapshot(dir, key);
    (void)persistence::FileSnapshotJson(record);
  } else {
    corvane::fuzz::PutFile(persistence::GroupSnapshotPath(dir, "ns", "group"), data + 1, size - 1);
    if (auto snapshot = persistence::GetOldGroupSnapshot(dir, "ns", "group")) {
      (void)persistence::GroupSnapshotJson(*snapshot);
      (void)persistence::ToLogText(*snapshot);
    }
  }
  return 0;
}
