/// @file
/// The public face of configuration files and groups: what a caller asks for,
/// the objects it gets back, and the change events they deliver.
///
/// @code
/// GetConfigFileRequest request{.Namespace = "ns", .FileGroup = "app", .FileName = "a.yaml",
///                              .Subscribe = true, .Mode = AgentMode};
/// std::shared_ptr<ConfigFile> file = ...;   // from the configuration API
/// auto events = file->AddChangeListenerWithChannel();
/// while (auto event = events->Get()) { ... event->ChangeType ... }
/// @endcode
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/blocking_queue.h"
#include "corvane/base/export.h"
#include "corvane/base/result.h"
#include "corvane/persistent.h"
#include "corvane/sdk_error.h"

namespace corvane {

/// Who asks for a file; on the wire it becomes the request's client type.
enum GetConfigFileRequestMode : std::int32_t {
  SDKMode = 0,
  AgentMode = 1,
};

/// Text forms of the request modes, used in event reports.
inline constexpr std::array<const char*, 2> ConfigFileRequestMode2Str = {"sdk", "agent"};
/// The text form of a mode ("sdk", "agent").
CORVANE_EXPORT std::string RequestModeText(GetConfigFileRequestMode mode);

/// The identity of one configuration file.
class CORVANE_EXPORT ConfigFileMetadata {
 public:
  virtual ~ConfigFileMetadata() = default;
  /// The namespace.
  virtual std::string GetNamespace() const = 0;
  /// The group.
  virtual std::string GetFileGroup() const = 0;
  /// The file's name within its group.
  virtual std::string GetFileName() const = 0;
  /// Who asked for the file.
  virtual GetConfigFileRequestMode GetFileMode() const = 0;
};

/// File names held as plain values, e.g. for CheckConfigFileMetadata.
struct CORVANE_EXPORT DefaultConfigFileMetadata final : ConfigFileMetadata {
  /// The namespace.
  std::string Namespace;
  /// The group.
  std::string FileGroup;
  /// The file's name within its group.
  std::string FileName;
  /// Who asks for the file.
  GetConfigFileRequestMode Mode = SDKMode;

  DefaultConfigFileMetadata() = default;
  /// The four values at once.
  DefaultConfigFileMetadata(std::string ns, std::string group, std::string name, GetConfigFileRequestMode mode)
      : Namespace(std::move(ns)), FileGroup(std::move(group)), FileName(std::move(name)), Mode(mode) {}

  /// The namespace.
  std::string GetNamespace() const override { return Namespace; }
  /// The group.
  std::string GetFileGroup() const override { return FileGroup; }
  /// The file's name within its group.
  std::string GetFileName() const override { return FileName; }
  /// Who asks for the file.
  GetConfigFileRequestMode GetFileMode() const override { return Mode; }
};

/// What FetchConfigFile fetches.
struct CORVANE_EXPORT GetConfigFileRequest {
  /// The namespace.
  std::string Namespace;
  /// The group.
  std::string FileGroup;
  /// The file's name within its group.
  std::string FileName;
  bool Subscribe = false;  ///< keep, share and watch the file object
  /// Who asks for the file.
  GetConfigFileRequestMode Mode = SDKMode;
};

/// What FetchConfigGroup fetches.
struct CORVANE_EXPORT GetConfigGroupRequest {
  /// The namespace.
  std::string Namespace;
  /// The group.
  std::string FileGroup;
  bool Subscribe = false;  ///< every fetched group is watched whatever this says
  /// Who asks for the group.
  GetConfigFileRequestMode Mode = SDKMode;
};

/// How one file changed. Written into log lines as its number.
enum ChangeType : std::int32_t {
  Modified = 0,
  Deleted = 1,
  Added = 2,
  NotChanged = 3,
};

/// One change of a file, as listeners receive it.
struct CORVANE_EXPORT ConfigFileChangeEvent {
  /// Which file changed.
  std::shared_ptr<const corvane::ConfigFileMetadata> ConfigFileMetadata;
  std::string OldValue;  ///< the not-exist text for Added
  std::string NewValue;  ///< empty for Deleted
  /// How it changed.
  corvane::ChangeType ChangeType = Modified;
  corvane::Persistent Persistent;  ///< of the new release; empty for Deleted
  std::uint64_t Version = 0;       ///< of the new release; 0 when unknown or Deleted
};

/// One released file of a group, as the server lists it.
struct CORVANE_EXPORT SimpleConfigFile {
  /// The namespace.
  std::string Namespace;
  /// The group.
  std::string FileGroup;
  /// The file's name within its group.
  std::string FileName;
  /// The release's version.
  std::uint64_t Version = 0;
  /// The MD5 of the release's content, in hex.
  std::string Md5;
  std::chrono::system_clock::time_point ReleaseTime;  ///< the server's text read as UTC

  bool operator==(const SimpleConfigFile&) const = default;
};

/// A group's file list.
using SimpleConfigFileList = std::vector<std::shared_ptr<const SimpleConfigFile>>;

/// One change of a group's file list, as listeners receive it.
struct CORVANE_EXPORT ConfigGroupChangeEvent {
  SimpleConfigFileList Before;  ///< empty when no list was known
  SimpleConfigFileList After;   ///< the complete current list
};

/// Called with every change of a file, on the library's threads.
using OnConfigFileChange = std::function<void(const ConfigFileChangeEvent&)>;
/// Called with every change of a group's list, on the library's threads.
using OnConfigGroupChange = std::function<void(const ConfigGroupChangeEvent&)>;

/// Room of every queue made by AddChangeListenerWithChannel.
inline constexpr std::size_t kConfigFileChangeQueueSize = 64;
/// The queue AddChangeListenerWithChannel hands out.
using ConfigFileChangeQueue = BlockingQueue<ConfigFileChangeEvent>;

/// What the centre said about a file when its object was made. A release may be
/// empty (a 0-byte file); only kNotReleased means the file is gone, and
/// kUnknown (the centre could not be asked) says nothing either way.
enum class ReleaseState { kUnknown, kReleased, kNotReleased };

/// Why the last fetch of a file or of a group's list failed, for a caller to
/// name the cause: the centre not reached (ErrCodeNetworkError), a time-out
/// (ErrCodeAPITimeoutError) or the centre's refusal (ServerCode, e.g. 401000
/// for a refused token). Code is ErrCodeSuccess and ServerCode 0 when the
/// last fetch got an answer.
struct CORVANE_EXPORT FetchFailure {
  /// The library's code of the failure.
  ErrCode Code = ErrCodeSuccess;
  /// The centre's answer code when it answered with a refusal; else 0.
  std::uint32_t ServerCode = 0;
  /// The innermost cause, e.g. "dial 10.0.0.5:8093: not connected within 500ms: connect ...: Connection refused".
  std::string Cause;
  /// The library's whole message.
  std::string Text;
  /// Whether the last fetch failed.
  bool Failed() const { return Code != ErrCodeSuccess || ServerCode != 0; }
};

/// What AddRemovableChangeListener hands back, for RemoveChangeListener; 0 names no listener.
using ConfigFileListenerId = std::uint64_t;

/// The object handed to callers for one file.
class CORVANE_EXPORT ConfigFile : public ConfigFileMetadata {
 public:
  /// Empty when the file does not exist on the server.
  virtual std::string GetContent() const = 0;
  /// False when the content is empty or the file does not exist.
  virtual bool HasContent() const = 0;
  /// Whether a release, a definite "not released" or nothing at all is known.
  virtual ReleaseState GetReleaseState() const {
    return HasContent() ? ReleaseState::kReleased : ReleaseState::kUnknown;
  }
  /// Why the last fetch of the release failed (the centre unreachable, a refused
  /// token ...); empty when it did not fail.
  virtual std::string GetFetchFailure() const { return {}; }
  /// The same failure with its code, the centre's answer code and its innermost cause.
  virtual FetchFailure GetLastFetchFailure() const { return {}; }
  /// The current release's tags (a repeated key: the later tag wins); empty when no release is known.
  virtual std::map<std::string, std::string> GetLabels() const = 0;
  /// The settings of the release the object was created from; changes carry their own.
  virtual corvane::Persistent GetPersistent() const = 0;
  /// The version of the release the object holds; 0 when none is known.
  virtual std::uint64_t GetVersion() const { return 0; }
  /// Registers a callback for every later change of the file.
  virtual void AddChangeListener(OnConfigFileChange callback) = 0;
  /// A new queue with room for 64 events, registered and handed back for reading.
  virtual std::shared_ptr<ConfigFileChangeQueue> AddChangeListenerWithChannel() = 0;
  /// Registers a callback like AddChangeListener and returns the id that takes it back.
  /// An object that cannot take listeners back registers it for good and returns 0.
  virtual ConfigFileListenerId AddRemovableChangeListener(OnConfigFileChange callback) {
    AddChangeListener(std::move(callback));
    return 0;
  }
  /// Takes back a callback AddRemovableChangeListener registered: no later change
  /// starts it (a call already running finishes). When a subscribed file's object
  /// is left without callbacks and queues, the file is no longer watched: its
  /// object keeps its last content, listeners added to it afterwards hear
  /// nothing, and the next subscribed request for the file fetches it afresh.
  /// False when the id names no listener of this object.
  virtual bool RemoveChangeListener(ConfigFileListenerId id) {
    (void)id;
    return false;
  }
};

/// GetFiles: the list, the group's revision and whether a non-empty list is known.
struct CORVANE_EXPORT ConfigGroupFiles {
  /// The released files.
  SimpleConfigFileList Files;
  /// The list's revision on the server.
  std::string Revision;
  /// True once a non-empty list is known.
  bool Found = false;
};

/// The object handed to callers for one group.
class CORVANE_EXPORT ConfigFileGroup {
 public:
  virtual ~ConfigFileGroup() = default;
  /// The group's list as the client knows it now.
  virtual ConfigGroupFiles GetFiles() const = 0;
  /// Registers a callback for every later change of the list.
  virtual void AddChangeListener(OnConfigGroupChange callback) = 0;
  /// Why the last listing failed; Failed() is false when it got an answer
  /// (a group the centre does not know included).
  virtual FetchFailure GetLastFetchFailure() const { return {}; }
  /// Registers a callback like AddChangeListener and returns the id that takes it back.
  /// An object that cannot take listeners back registers it for good and returns 0.
  virtual ConfigFileListenerId AddRemovableChangeListener(OnConfigGroupChange callback) {
    AddChangeListener(std::move(callback));
    return 0;
  }
  /// Takes back a callback AddRemovableChangeListener registered: no later
  /// change starts it (a call already running finishes). A group's object left
  /// without callbacks is no longer listed: it keeps its last list, listeners
  /// added to it afterwards hear nothing, and the next request for the group
  /// lists it afresh. False when the id names no listener of this object.
  virtual bool RemoveChangeListener(ConfigFileListenerId id) {
    (void)id;
    return false;
  }
};

/// Checks the names before a file is created, updated or published.
CORVANE_EXPORT Status CheckConfigFileMetadata(const ConfigFileMetadata* metadata);

}  // namespace corvane
