// The configuration connector contract and the records it trades in: the
// road from the file and group flows to the configuration centre.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/executor.h"
#include "common/run_context.h"
#include "corvane/config_file.h"
#include "corvane/persistent.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/plugin.h"

namespace corvane::configconnector {

// Tag keys of an encrypted release.
inline constexpr const char* kDataKeyTag = "internal-datakey";
inline constexpr const char* kEncryptAlgoTag = "internal-encryptalgo";

struct ConfigFileTag {
  std::string Key;
  std::string Value;

  bool operator==(const ConfigFileTag&) const = default;
};

// The connector's record of one file: a request (names, known version, mode,
// labels, public key) or an answer (the release as the server sent it).
class ConfigFileRecord {
 public:
  std::string Namespace;
  std::string FileGroup;
  std::string FileName;
  std::string SourceContent;  // as sent by the server: ciphertext for an encrypted file
  std::uint64_t Version = 0;
  std::string Md5;
  bool Encrypted = false;
  std::string PublicKey;  // requests only: the client's RSA public key in base64
  std::vector<ConfigFileTag> Tags;
  std::string VersionName;
  bool NotExist = false;  // the shared record standing for a file that does not exist
  GetConfigFileRequestMode Mode = SDKMode;
  corvane::Persistent Persistent;

  const std::string& GetContent() const { return content_; }
  void SetContent(std::string content) { content_ = std::move(content); }

  // Tags as a map; a later duplicate key wins.
  std::map<std::string, std::string> GetLabels() const;
  // The first "internal-datakey" / "internal-encryptalgo" tag, or empty.
  std::string GetDataKey() const;
  std::string GetEncryptAlgo() const;
  // For logs: names, version, flag and tags, with the data key blanked.
  std::string String() const;

 private:
  std::string content_;  // after the filter chain; not part of the saved form
};

struct ConfigFileResponse {
  std::uint32_t Code = 0;
  std::string Message;
  std::shared_ptr<ConfigFileRecord> File =
      std::make_shared<ConfigFileRecord>();  // never absent: empty when the answer had none
};

struct ConfigGroup {
  std::string Namespace;
  std::string Group;
  std::string Revision;
  GetConfigFileRequestMode Mode = SDKMode;
  SimpleConfigFileList ReleaseFiles;  // not used in requests
};

struct ConfigGroupResponse {
  std::uint32_t Code = 0;
  std::string Namespace;
  std::string Group;
  std::string Revision;
  SimpleConfigFileList ReleaseFiles;  // in the server's order
};

// One entry of a watch: a file and the version the client knows of it. The
// names are the file's own (shared, not copied): a watch names every
// subscribed file, thousands of them, in every round.
struct WatchedFile {
  std::shared_ptr<const DefaultConfigFileMetadata> File;
  std::uint64_t Version = 0;
};
using WatchedFiles = std::vector<WatchedFile>;

// Response codes the flows act on.
inline constexpr std::uint32_t kExecuteSuccess = 200000;
inline constexpr std::uint32_t kDataNoChange = 200001;
inline constexpr std::uint32_t kNotFoundResource = 400202;
// The class (code / 1000) of every answer that refuses the caller's token.
inline constexpr std::uint32_t kUnauthorizedClass = 401;

// A result without error means the server answered 200000, 200001 or 400202;
// callers tell them apart by Code.
class ConfigConnector : public virtual Plugin {
 public:
  virtual SDKResult<ConfigFileResponse> GetConfigFile(ConfigFileRecord& request) = 0;
  virtual SDKResult<ConfigFileResponse> WatchConfigFiles(
      const std::vector<std::shared_ptr<ConfigFileRecord>>& files) = 0;
  virtual SDKResult<ConfigFileResponse> CreateConfigFile(const ConfigFileRecord& file) = 0;
  virtual SDKResult<ConfigFileResponse> UpdateConfigFile(const ConfigFileRecord& file) = 0;
  virtual SDKResult<ConfigFileResponse> PublishConfigFile(const ConfigFileRecord& file) = 0;
  virtual SDKResult<ConfigGroupResponse> GetConfigGroup(const ConfigGroup& group) = 0;

  // Optional capabilities: a connector that has them overrides these defaults.

  // A watch call is held open by the centre for 30 s or more; a connector that
  // can end it early lets the file flow stop at once instead of waiting for the
  // hold. Ends every WatchConfigFiles call in flight with an error, and makes
  // every call that starts afterwards end the same way at once (the second half
  // makes the cancel race-free: Destroy may run just before the task enters its
  // call). Called once, from the thread that destroys the file flow, after the
  // task has been told to stop. The default does nothing.
  virtual void CancelWatches() {}

  using WatchDone = std::function<void(SDKResult<ConfigFileResponse>)>;
  // A watch that holds no thread while the centre holds it: sends the watch and
  // returns true; `done` then runs exactly once with what WatchConfigFiles would
  // have returned, on the calling thread when the call could not be sent,
  // otherwise on a transport thread. CancelWatches ends it as it ends a blocking
  // watch. The default returns false without calling `done`: the caller then
  // uses WatchConfigFiles.
  virtual bool WatchConfigFilesAsync(const std::vector<std::shared_ptr<ConfigFileRecord>>& /*files*/,
                                     WatchDone /*done*/) {
    return false;
  }
  // The same watch from entries that share the files' names: it sends what
  // WatchConfigFilesAsync sends for records holding those names and versions.
  // The default returns false without calling `done`: the caller then makes
  // the records.
  virtual bool WatchFilesAsync(std::shared_ptr<const WatchedFiles> /*files*/, WatchDone /*done*/) { return false; }

  using GroupDone = std::function<void(SDKResult<ConfigGroupResponse>)>;
  // A group listing that holds no thread while the centre answers: sends the
  // call and returns true; `done` then runs exactly once with what
  // GetConfigGroup would have returned, on the calling thread when the call
  // could not be sent, otherwise on a transport thread (keep the work there
  // short: it holds up every other answer). The default returns false without
  // calling `done`: the caller then uses GetConfigGroup.
  virtual bool GetConfigGroupAsync(const ConfigGroup& /*group*/, GroupDone /*done*/) { return false; }

  using FileDone = std::function<void(SDKResult<ConfigFileResponse>)>;
  // A pull that holds no thread while the centre answers: sends the call and
  // returns true; `done` then runs exactly once with what GetConfigFile would
  // have returned, on the calling thread when the call could not be sent,
  // otherwise on a transport thread (keep the work there short). The default
  // returns false without calling `done`: the caller then uses GetConfigFile.
  virtual bool GetConfigFileAsync(const ConfigFileRecord& /*request*/, FileDone /*done*/) { return false; }

  // Ends every GetConfigFileAsync call in flight with an error, and every one
  // that starts afterwards at once: the file flow is going away and must not
  // wait out a silent centre's deadline. The default does nothing.
  virtual void CancelPulls() {}

  // The pause between two attempts of a failed pull: `pause` long, or less when
  // the connector sees the centre come back meanwhile, so that files are in step
  // soon after an outage of any length. False once `run` is destroyed. The
  // default waits the whole pause.
  virtual bool RetryPause(const RunContext& run, std::chrono::nanoseconds pause) { return run.WaitFor(pause); }

  // The same pause without a thread waiting in it: `resume` is posted to
  // `calls` once the pause is over, or sooner when the connector sees the
  // centre come back. Nothing runs once `calls` is closed. The default arms a
  // plain timer.
  virtual void RetryPauseThen(std::chrono::nanoseconds pause, const std::shared_ptr<TaskGroup>& calls,
                              std::function<void()> resume) {
    (void)calls->After(pause, std::move(resume));
  }
};

// Makes the registry demand ConfigConnector of every configConnector
// implementation. Each implementation's registration calls it; only the first
// call registers.
void RegisterConfigConnectorType();

}  // namespace corvane::configconnector
