// The public face of configuration files and groups: what a caller asks for,
// the objects it gets back, and the change events they deliver.
//
//   GetConfigFileRequest request{.Namespace = "ns", .FileGroup = "app", .FileName = "a.yaml",
//                                .Subscribe = true, .Mode = AgentMode};
//   std::shared_ptr<ConfigFile> file = ...;   // from the configuration API
//   auto events = file->AddChangeListenerWithChannel();
//   while (auto event = events->Get()) { ... event->ChangeType ... }
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/base/blocking_queue.h"
#include "corvane/base/export.h"
#include "corvane/base/result.h"
#include "corvane/persistent.h"

namespace corvane {

// Who asks for a file; on the wire it becomes the request's client type.
enum GetConfigFileRequestMode : std::int32_t {
  SDKMode = 0,
  AgentMode = 1,
};

// Text forms of the request modes, used in event reports.
inline constexpr std::array<const char*, 2> ConfigFileRequestMode2Str = {"sdk", "agent"};
CORVANE_EXPORT std::string RequestModeText(GetConfigFileRequestMode mode);

// The identity of one configuration file.
class CORVANE_EXPORT ConfigFileMetadata {
 public:
  virtual ~ConfigFileMetadata() = default;
  virtual std::string GetNamespace() const = 0;
  virtual std::string GetFileGroup() const = 0;
  virtual std::string GetFileName() const = 0;
  virtual GetConfigFileRequestMode GetFileMode() const = 0;
};

struct CORVANE_EXPORT DefaultConfigFileMetadata final : ConfigFileMetadata {
  std::string Namespace;
  std::string FileGroup;
  std::string FileName;
  GetConfigFileRequestMode Mode = SDKMode;

  DefaultConfigFileMetadata() = default;
  DefaultConfigFileMetadata(std::string ns, std::string group, std::string name, GetConfigFileRequestMode mode)
      : Namespace(std::move(ns)), FileGroup(std::move(group)), FileName(std::move(name)), Mode(mode) {}

  std::string GetNamespace() const override { return Namespace; }
  std::string GetFileGroup() const override { return FileGroup; }
  std::string GetFileName() const override { return FileName; }
  GetConfigFileRequestMode GetFileMode() const override { return Mode; }
};

struct CORVANE_EXPORT GetConfigFileRequest {
  std::string Namespace;
  std::string FileGroup;
  std::string FileName;
  bool Subscribe = false;  // keep, share and watch the file object
  GetConfigFileRequestMode Mode = SDKMode;
};

struct CORVANE_EXPORT GetConfigGroupRequest {
  std::string Namespace;
  std::string FileGroup;
  bool Subscribe = false;  // every fetched group is watched whatever this says
  GetConfigFileRequestMode Mode = SDKMode;
};

// How one file changed. Written into log lines as its number.
enum ChangeType : std::int32_t {
  Modified = 0,
  Deleted = 1,
  Added = 2,
  NotChanged = 3,
};

struct CORVANE_EXPORT ConfigFileChangeEvent {
  std::shared_ptr<const corvane::ConfigFileMetadata> ConfigFileMetadata;
  std::string OldValue;  // the not-exist text for Added
  std::string NewValue;  // empty for Deleted
  corvane::ChangeType ChangeType = Modified;
  corvane::Persistent Persistent;  // of the new release; empty for Deleted
};

// One released file of a group, as the server lists it.
struct CORVANE_EXPORT SimpleConfigFile {
  std::string Namespace;
  std::string FileGroup;
  std::string FileName;
  std::uint64_t Version = 0;
  std::string Md5;
  std::chrono::system_clock::time_point ReleaseTime;  // the server's text read as UTC

  bool operator==(const SimpleConfigFile&) const = default;
};

using SimpleConfigFileList = std::vector<std::shared_ptr<const SimpleConfigFile>>;

struct CORVANE_EXPORT ConfigGroupChangeEvent {
  SimpleConfigFileList Before;  // empty when no list was known
  SimpleConfigFileList After;   // the complete current list
};

using OnConfigFileChange = std::function<void(const ConfigFileChangeEvent&)>;
using OnConfigGroupChange = std::function<void(const ConfigGroupChangeEvent&)>;

// Room of every queue made by AddChangeListenerWithChannel.
inline constexpr std::size_t kConfigFileChangeQueueSize = 64;
using ConfigFileChangeQueue = BlockingQueue<ConfigFileChangeEvent>;

// What the centre said about a file when its object was made. A release may be
// empty (a 0-byte file); only kNotReleased means the file is gone, and
// kUnknown (the centre could not be asked) says nothing either way.
enum class ReleaseState { kUnknown, kReleased, kNotReleased };

// The object handed to callers for one file.
class CORVANE_EXPORT ConfigFile : public ConfigFileMetadata {
 public:
  // Empty when the file does not exist on the server.
  virtual std::string GetContent() const = 0;
  // False when the content is empty or the file does not exist.
  virtual bool HasContent() const = 0;
  // Whether a release, a definite "not released" or nothing at all is known.
  virtual ReleaseState GetReleaseState() const {
    return HasContent() ? ReleaseState::kReleased : ReleaseState::kUnknown;
  }
  // Why the last fetch of the release failed (the centre unreachable, a refused
  // token ...); empty when it did not fail.
  virtual std::string GetFetchFailure() const { return {}; }
  // The current release's tags (a repeated key: the later tag wins); empty when no release is known.
  virtual std::map<std::string, std::string> GetLabels() const = 0;
  // The settings of the release the object was created from; changes carry their own.
  virtual corvane::Persistent GetPersistent() const = 0;
  virtual void AddChangeListener(OnConfigFileChange callback) = 0;
  // A new queue with room for 64 events, registered and handed back for reading.
  virtual std::shared_ptr<ConfigFileChangeQueue> AddChangeListenerWithChannel() = 0;
};

// GetFiles: the list, the group's revision and whether a non-empty list is known.
struct CORVANE_EXPORT ConfigGroupFiles {
  SimpleConfigFileList Files;
  std::string Revision;
  bool Found = false;
};

// The object handed to callers for one group.
class CORVANE_EXPORT ConfigFileGroup {
 public:
  virtual ~ConfigFileGroup() = default;
  virtual ConfigGroupFiles GetFiles() const = 0;
  virtual void AddChangeListener(OnConfigGroupChange callback) = 0;
};

// Checks the names before a file is created, updated or published.
CORVANE_EXPORT Status CheckConfigFileMetadata(const ConfigFileMetadata* metadata);

}  // namespace corvane
