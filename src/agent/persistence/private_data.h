// The data directory holds what the agent keeps for itself: staging files
// (the content of a release, decrypted ones included) and snapshots (the same
// content). None of it is anybody else's business, so the directory is 0700
// and every file in it 0600, whatever the umask.
//
//   EnsurePrivateDataDir(rules.data());   // before the first staging file or snapshot of a data directory
//
// An agent upgraded from a version that wrote them world-readable finds its
// data directory and files tightened on its first use, with one log line.
#pragma once

#include <sys/types.h>

#include "agent/persistence/paths.h"

namespace corvane::agent::persistence {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Tightens the data directory and everything below it to owner-only
// once per data directory and process; a missing one is left for the first write to create.
void EnsurePrivateDataDir(const DataDir& dir);

// The process's file-creation mask, read without changing it.
mode_t ProcessUmask();

}  // namespace corvane::agent::persistence
