// Store: the releases of every file under ROOT and how they change.
//
// A scan reads the whole tree (TreeReader) and compares it with what the
// store holds: a file whose content or settings changed gets a new release
// (version + 1, release name, MD5 and time), a file that disappeared gets an
// ended release (version + 1, no content), and the group's revision follows.
// A file's first version comes from the clock, so versions are not reused
// after the state file is lost.
// The changes wake the matching waiting watches at once and are written to
// the state file so versions survive a restart.
//
// When the watcher knows which files an edit touched, ScanFiles reads only
// those, so one edit costs one file, not the whole tree. The state file is
// written in the background, newest state last, so a large state never holds
// up the next edit.
//
// A file or group that cannot be read keeps its last release untouched and
// answers with an error until it can be read again, so a typo in a settings
// file never looks like a deletion to the agents.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/executor.h"

#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"
#include "devcentre/log.h"
#include "devcentre/names.h"
#include "devcentre/settings.h"
#include "devcentre/state_file.h"
#include "devcentre/tree.h"
#include "devcentre/watch_hub.h"

namespace corvane::devcentre {

// A file as a fetch serves it.
struct ServedFile {
  FileKey key;
  std::uint64_t version = 0;
  std::string release_name;
  std::string md5;
  std::string release_time;
  std::string content;  // the plain text, or its AES ciphertext in base64 when encrypted
  FileSettings settings;
  std::string data_key;  // raw; set when encrypted
};

struct ListedFile {
  std::string file;
  std::uint64_t version = 0;
  std::string release_name;
  std::string md5;
  std::string release_time;
};

struct GroupListing {
  std::string revision;
  std::vector<ListedFile> files;  // by file name
};

class Store {
 public:
  // `first_version`: the version of a file's first release; 0 takes it from the clock.
  Store(std::string root, WatchHub& hub, Log& log, std::uint64_t first_version = 0);
  ~Store() { Flush(); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads the state file; a damaged one is logged and replaced by a fresh state.
  void LoadState();

  // Seen by every scan for every directory before it is listed (the watcher's hook).
  void SetDirectoryHook(std::function<void(const std::string& dir)> hook);

  // Runs at the start of every scan (the discovery catalog reads its file there).
  void SetScanHook(std::function<void()> hook);

  // One pass over the tree; safe from any thread, passes run one at a time.
  void Scan();

  // Reads only the files at `paths` (absolute, under ROOT), each present as a
  // regular file or gone. Anything else (a directory, a link, a settings file,
  // a group not served yet) makes it a whole scan instead.
  void ScanFiles(const std::vector<std::string>& paths);

  // Until called, the state is written before a scan returns (so the first
  // scan's state is on disk when the centre starts serving); after, in the background.
  void SaveInBackground();

  // Writes the newest state now if a background write is pending, and stops
  // writing in the background. Called when the centre stops.
  void Flush();

  Answered<ServedFile> Get(const FileKey& key) const;
  Answered<GroupListing> List(const std::string& ns, const std::string& group) const;

  // Answers `done` at once (and returns 0) when a watched file already has a
  // newer release; otherwise registers the watch and returns its id. When the
  // hub holds as many watches as it may, returns WatchHub::kFull without
  // calling `done`.
  std::uint64_t Watch(std::vector<WatchedFile> files, WatchHub::Done done);

  // Create and update write through the tree and publish at once.
  Answered<ServedFile> Write(const FileKey& key, std::string_view content, WriteMode mode);

  const std::string& root() const { return root_; }

 private:
  struct Release {
    std::uint64_t version = 0;
    std::string name;
    std::string md5;
    std::string release_time;
    std::string settings_fingerprint;
    std::string data_key;
    bool deleted = false;
    // Known only after the file was read in this process:
    bool loaded = false;
    std::string served;
    FileSettings settings;
    std::string error;  // why the file cannot be served now
  };
  struct Group {
    std::map<std::string, Release> files;
    GroupSettings settings;  // as of the last scan of the whole group
    bool present = false;
    std::string error;
    mutable std::optional<std::string> revision;  // none: to be made from the files when asked for
  };
  // Both answer the watches they wake, then queue a changed state for saving
  // (under the scan lock, so saves keep scan order). They return nothing to wake.
  std::vector<WatchHub::Completion> ScanLocked() REQUIRES(scan_mu_);
  std::vector<WatchHub::Completion> ScanFilesLocked(const std::vector<std::string>& paths, bool& whole)
      REQUIRES(scan_mu_);
  void QueueSave(std::vector<StoredRelease> state) EXCLUDES(save_mu_);
  void SavePending() EXCLUDES(save_mu_);
  // `file` null: the file is gone.
  void MergeFile(const FileKey& key, const DiskFile* file, const GroupSettings& settings, Group& group,
                 std::vector<WatchEvent>& changes, bool& dirty) REQUIRES(mu_);
  static std::string Revision(const Group& group);
  // Answers the watches, then queues the state for saving when it changed.
  void Settle(std::vector<WatchHub::Completion> wake, bool dirty) REQUIRES(scan_mu_) EXCLUDES(mu_);
  void Merge(const DiskTree& tree, std::vector<WatchEvent>& changes, bool& dirty) REQUIRES(mu_);
  void MergeGroup(const GroupKey& key, const DiskGroup& disk, Group& group, std::vector<WatchEvent>& changes,
                  bool& dirty) REQUIRES(mu_);
  void Publish(const FileKey& key, Release& release, const std::string& md5, const std::string& fingerprint,
               bool encrypted, std::vector<WatchEvent>& changes) REQUIRES(mu_);
  void End(const FileKey& key, Release& release, std::vector<WatchEvent>& changes) REQUIRES(mu_);
  // Ends every live release of `group` whose file is not in `on_disk`.
  void EndReleasesMissingFrom(const std::map<std::string, DiskFile>& on_disk, const GroupKey& group_key, Group& group,
                              std::vector<WatchEvent>& changes, bool& dirty) REQUIRES(mu_);
  std::vector<StoredRelease> Snapshot() const REQUIRES(mu_);
  Answered<const Group*> FindGroup(const std::string& ns, const std::string& group) const REQUIRES(mu_);

  const std::string root_;
  const std::uint64_t first_version_;
  const std::string state_path_;
  WatchHub& hub_;
  Log& log_;

  Mutex scan_mu_;  // one scan at a time; taken before mu_
  TreeReader reader_ GUARDED_BY(scan_mu_);
  std::string root_error_ GUARDED_BY(scan_mu_);  // the last failure to list ROOT, logged once
  std::function<void(const std::string&)> dir_hook_ GUARDED_BY(scan_mu_);
  std::function<void()> scan_hook_ GUARDED_BY(scan_mu_);

  mutable Mutex mu_;
  std::map<GroupKey, Group> groups_ GUARDED_BY(mu_);
  std::set<std::string> namespaces_ GUARDED_BY(mu_);
  mutable std::set<std::string> reported_unknown_ GUARDED_BY(mu_);

  Mutex save_mu_;  // taken without the other two
  std::optional<std::vector<StoredRelease>> pending_state_ GUARDED_BY(save_mu_);
  bool save_running_ GUARDED_BY(save_mu_) = false;
  bool background_saves_ GUARDED_BY(save_mu_) = false;
  TaskGroup saver_;
};

}  // namespace corvane::devcentre
