/*
 * Serves configuration files over gRPC's callback API: every call passes the token check in Admit,
 * then a FileKey check, then one Store call, and the outcome travels in the response's code and
 * info. Plain calls finish at once on the default reactor with status OK, even when they refuse.
 * WatchConfigFiles instead registers with the store and returns a self-owned WatchReactor; the
 * store's completion callback, or the client's cancellation, finishes that call later. Encrypted
 * files carry their AES data key only as RSA ciphertext under the public key the client sends.
 */
#include "devcentre/config_service.h"

#include <atomic>
#include <optional>
#include <utility>

#include "crypto/aes_crypto.h"
#include "crypto/rsa_key.h"
#include "devcentre/auth.h"
#include "model.pb.h"

namespace corvane::devcentre {
namespace {

// The info text paired with ExecuteSuccess in every successful answer.
constexpr const char* kSuccessInfo = "execute success";
// Tag keys for encryption metadata, appended after the file's own settings tags.
constexpr const char* kTagEncryptAlgo = "internal-encryptalgo";
constexpr const char* kTagDataKey = "internal-datakey";

// Serves both ConfigClientResponse and ConfigClientListResponse, which share the code and info
// wrapper fields.
template <typename Response>
void SetAnswer(Response* response, std::uint32_t code, const std::string& info) {
  response->mutable_code()->set_value(code);
  response->mutable_info()->set_value(info);
}

// Takes the error half of an Answered result, so a store or check failure is passed on to the
// client unchanged.
template <typename Response>
void SetAnswer(Response* response, const Answer& answer) {
  SetAnswer(response, answer.code, answer.info);
}

// Appends and never replaces, so a tag already holding the same key stays next to the new one.
void AddTag(v1::ClientConfigFileInfo& info, const std::string& key, const std::string& value) {
  auto* tag = info.add_tags();
  tag->mutable_key()->set_value(key);
  tag->mutable_value()->set_value(value);
}

// Request messages name the file either file_name or name; answers always use file_name.
void SetNames(v1::ClientConfigFileInfo& info, const FileKey& key) {
  info.mutable_namespace_()->set_value(key.ns);
  info.mutable_group()->set_value(key.group);
  info.mutable_file_name()->set_value(key.file);
}

// Identity and version of a release, without content: what writes and publish answer with.
void SetRelease(v1::ClientConfigFileInfo& info, const ServedFile& file) {
  SetNames(info, file.key);
  info.mutable_version()->set_value(file.version);
  info.mutable_md5()->set_value(file.md5);
  info.mutable_name()->set_value(file.release_name);
  info.mutable_release_time()->set_value(file.release_time);
}

// The whole release. The data key goes out only under the client's RSA public
// key: without one the client learns that the file is encrypted and asks again.
Answered<void> SetServedFile(v1::ClientConfigFileInfo& info, const ServedFile& file, const std::string& public_key) {
  SetRelease(info, file);
  info.mutable_content()->set_value(file.content);
  info.mutable_encrypted()->set_value(file.settings.encrypted);
  auto* persistent = info.mutable_persistent();
  persistent->set_encoding(file.settings.encoding);
  persistent->set_path(file.settings.path);
  persistent->set_post_cmd(file.settings.post_cmd);
  for (const auto& [key, value] : file.settings.tags) AddTag(info, key, value);
  // An unencrypted file is complete here; only encrypted ones get the algorithm tag and possibly
  // the data key.
  if (!file.settings.encrypted) return {};
  AddTag(info, kTagEncryptAlgo, crypto::kAesName);
  // No public key: still a success, with the algorithm tag but no data-key tag.
  if (public_key.empty()) return {};
  // Base64 of the RSA ciphertext of the raw data key; the client decrypts it with its private key.
  auto data_key = crypto::EncryptToBase64(file.data_key, public_key);
  if (!data_key.ok()) {
    // The caller clears the half-filled configfile on this failure.
    return Fail(Answer{v1::EncryptConfigFileException, "cannot encrypt the data key: " + data_key.error().message()});
  }
  AddTag(info, kTagDataKey, *data_key);
  return {};
}

// Completes one WatchConfigFiles call exactly once: by a change, the hold
// timer, the hub closing, or the client going away.
class WatchReactor final : public grpc::ServerUnaryReactor {
 public:
  // Made with new and freed only by its own OnDone.
  explicit WatchReactor(WatchHub& hub) : hub_(hub) {}

  // Release pairs with the acquire in OnCancel, which gRPC may run on another thread.
  void SetWaiterId(std::uint64_t id) { id_.store(id, std::memory_order_release); }

  void OnCancel() override {
    // Zero means not registered yet. A cancel that arrives before SetWaiterId does nothing and
    // leaves the answer to the hub's change, timer or close.
    const std::uint64_t id = id_.load(std::memory_order_acquire);
    // Finishes only when hub_.Cancel returns true, so a waiter the hub has already completed is
    // not finished a second time.
    if (id != 0 && hub_.Cancel(id)) Finish(grpc::Status::CANCELLED);
  }
  // OnDone is the reactor's last callback, so deleting here ends its lifetime after gRPC is done
  // with it.
  void OnDone() override { delete this; }

 private:
  WatchHub& hub_;
  std::atomic<std::uint64_t> id_{0};
};

}  // namespace

// Keeps references: store, hub and log must outlive the service.
ConfigService::ConfigService(Store& store, WatchHub& hub, std::string token, Log& log)
    : store_(store), hub_(hub), token_(std::move(token)), log_(log) {}

// On refusal only `response` is filled; the caller still calls Finish with status OK, so the
// refusal reaches the client as code Unauthorized.
template <typename Response>
bool ConfigService::Admit(grpc::CallbackServerContext* context, const char* method, Response* response) {
  // An empty token admits every call.
  if (Authorized(*context, token_)) return true;
  log_.Warn("refused {} from {}: missing or wrong {}", method, context->peer(), kTokenHeader);
  SetAnswer(response, v1::Unauthorized, std::string("unauthorized: missing or wrong ") + kTokenHeader);
  return false;
}

grpc::ServerUnaryReactor* ConfigService::GetConfigFile(grpc::CallbackServerContext* context,
                                                       const v1::ClientConfigFileInfo* request,
                                                       v1::ConfigClientResponse* response) {
  // Every path below ends at the single Finish, so the call is completed exactly once.
  auto* reactor = context->DefaultReactor();
  if (Admit(context, "GetConfigFile", response)) {
    const FileKey key{request->namespace_().value(), request->group().value(), request->file_name().value()};
    if (auto checked = CheckFileKey(key); !checked.ok()) {
      log_.Warn("refused GetConfigFile: {}", checked.error().info);
      SetAnswer(response, checked.error());
    } else if (auto file = store_.Get(key); !file.ok()) {
      SetAnswer(response, file.error());
    } else if (auto filled = SetServedFile(*response->mutable_configfile(), *file, request->public_key().value());
               !filled.ok()) {
      // Drops the names and content already written, so a failed answer carries no file.
      response->clear_configfile();
      SetAnswer(response, filled.error());
    } else {
      SetAnswer(response, v1::ExecuteSuccess, kSuccessInfo);
    }
  }
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* ConfigService::Write(grpc::CallbackServerContext* context, const v1::ConfigFile* request,
                                               v1::ConfigClientResponse* response, WriteMode mode) {
  auto* reactor = context->DefaultReactor();
  // The name appears only in the log lines.
  const char* method = mode == WriteMode::kCreate ? "CreateConfigFile" : "UpdateConfigFile";
  if (Admit(context, method, response)) {
    // ConfigFile names its file `name`, not `file_name`.
    const FileKey key{request->namespace_().value(), request->group().value(), request->name().value()};
    // The lambda captures by reference; AnswerRelease runs it before returning, so key and request
    // are still alive.
    AnswerRelease(method, key, response, [&] { return store_.Write(key, request->content().value(), mode); });
  }
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

// Validates the key before calling the store operation; a success answers with names, version, md5
// and release time but no content.
void ConfigService::AnswerRelease(const char* method, const FileKey& key, v1::ConfigClientResponse* response,
                                  const std::function<Answered<ServedFile>()>& operation) {
  if (auto checked = CheckFileKey(key); !checked.ok()) {
    log_.Warn("refused {}: {}", method, checked.error().info);
    SetAnswer(response, checked.error());
  } else if (auto file = operation(); !file.ok()) {
    SetAnswer(response, file.error());
  } else {
    SetRelease(*response->mutable_configfile(), *file);
    SetAnswer(response, v1::ExecuteSuccess, kSuccessInfo);
  }
}

grpc::ServerUnaryReactor* ConfigService::CreateConfigFile(grpc::CallbackServerContext* context,
                                                          const v1::ConfigFile* request,
                                                          v1::ConfigClientResponse* response) {
  // Create and update share one path and differ only in the WriteMode passed to the store.
  return Write(context, request, response, WriteMode::kCreate);
}

grpc::ServerUnaryReactor* ConfigService::UpdateConfigFile(grpc::CallbackServerContext* context,
                                                          const v1::ConfigFile* request,
                                                          v1::ConfigClientResponse* response) {
  return Write(context, request, response, WriteMode::kReplace);
}

grpc::ServerUnaryReactor* ConfigService::PublishConfigFile(grpc::CallbackServerContext* context,
                                                           const v1::ConfigFileRelease* request,
                                                           v1::ConfigClientResponse* response) {
  auto* reactor = context->DefaultReactor();
  if (Admit(context, "PublishConfigFile", response)) {
    // Files on disk are released as soon as they are written: publishing only
    // confirms that there is a release.
    const FileKey key{request->namespace_().value(), request->group().value(), request->file_name().value()};
    // Publishing is a read: a missing release gives Get's error, an existing one answers as if
    // published.
    AnswerRelease("PublishConfigFile", key, response, [&] { return store_.Get(key); });
  }
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* ConfigService::WatchConfigFiles(grpc::CallbackServerContext* context,
                                                          const v1::ClientWatchConfigFileRequest* request,
                                                          v1::ConfigClientResponse* response) {
  // A WatchReactor rather than DefaultReactor, because the call must outlive this handler and
  // react to cancellation. Refused paths also use it, and its OnDone frees it.
  auto* reactor = new WatchReactor(hub_);
  if (!Admit(context, "WatchConfigFiles", response)) {
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  // Every key is checked before any is registered: one bad key refuses the whole watch.
  std::vector<WatchedFile> files;
  for (const auto& watched : request->watch_files()) {
    FileKey key{watched.namespace_().value(), watched.group().value(), watched.file_name().value()};
    if (auto checked = CheckFileKey(key); !checked.ok()) {
      log_.Warn("refused WatchConfigFiles: {}", checked.error().info);
      SetAnswer(response, checked.error());
      reactor->Finish(grpc::Status::OK);
      return reactor;
    }
    // The version the client already holds, against which the store compares.
    files.push_back({std::move(key), watched.version().value()});
  }
  // `response` belongs to the call until OnDone, so the completion may fill it from any thread.
  const std::uint64_t id = store_.Watch(std::move(files), [reactor, response](std::optional<WatchEvent> event) {
    // No event: an answer of DataNoChange rather than a changed file.
    if (!event) {
      SetAnswer(response, v1::DataNoChange, "data no change");
    } else {
      auto* info = response->mutable_configfile();
      SetNames(*info, event->key);
      info->mutable_version()->set_value(event->version);
      // A deleted file is answered with names and version only.
      if (!event->deleted) {
        info->mutable_md5()->set_value(event->md5);
        info->mutable_name()->set_value(event->release_name);
      }
      SetAnswer(response, v1::ExecuteSuccess, kSuccessInfo);
    }
    reactor->Finish(grpc::Status::OK);
  });
  // kFull returns no waiter, so no id is stored and OnCancel stays inert.
  if (id == WatchHub::kFull) {
    // Nothing was registered and `done` was not called: refused here, and said why.
    log_.Warn("refused WatchConfigFiles from {}: {} watches are held already (--max-watches)", Field(context->peer()),
              hub_.max_waiters());
    // Unlike the other refusals, this one is a non-OK gRPC status, and the response body stays
    // unset.
    reactor->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                 fmt::format("the centre holds {} watches already", hub_.max_waiters())));
    return reactor;
  }
  // Only from here can the client's cancellation withdraw the waiter.
  reactor->SetWaiterId(id);
  return reactor;
}

grpc::ServerUnaryReactor* ConfigService::GetConfigFileMetadataList(grpc::CallbackServerContext* context,
                                                                   const v1::ConfigFileGroupRequest* request,
                                                                   v1::ConfigClientListResponse* response) {
  auto* reactor = context->DefaultReactor();
  if (Admit(context, "GetConfigFileMetadataList", response)) {
    const std::string& ns = request->config_file_group().namespace_().value();
    const std::string& group = request->config_file_group().name().value();
    // Echoed before the checks, so failed answers also name what was asked.
    response->set_namespace_(ns);
    response->set_group(group);
    Answered<void> checked = CheckNamespace(ns);
    // The group is checked only when the namespace passed, so the first failure is reported.
    if (checked.ok()) checked = CheckGroup(group);
    if (!checked.ok()) {
      log_.Warn("refused GetConfigFileMetadataList: {}", checked.error().info);
      SetAnswer(response, checked.error());
    } else if (auto listing = store_.List(ns, group); !listing.ok()) {
      SetAnswer(response, listing.error());
    } else {
      response->mutable_revision()->set_value(listing->revision);
      for (const auto& file : listing->files) {
        auto* info = response->add_config_file_infos();
        // The key is rebuilt from the request's namespace and group, since a listing holds only
        // file names.
        SetNames(*info, {ns, group, file.file});
        info->mutable_version()->set_value(file.version);
        info->mutable_md5()->set_value(file.md5);
        info->mutable_name()->set_value(file.release_name);
        info->mutable_release_time()->set_value(file.release_time);
      }
      SetAnswer(response, v1::ExecuteSuccess, kSuccessInfo);
    }
  }
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace corvane::devcentre
