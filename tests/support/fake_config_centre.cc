/*
 * Implements the fake centre's gRPC side: a nested Service receives each RPC, records it, then
 * runs either the handler a test scripted for that method or the centre's default. The defaults
 * share one store guarded by mu_. released_ holds published files keyed by namespace, group and
 * file name, drafts_ holds edited content until a publish, and revision_ counts each release or
 * removal. Release and Remove notify changed_, which wakes watches held in DefaultWatch. Stop sets
 * stopping_ and notifies as well, so held watches return before the server shuts down. Start
 * builds a new server and Service each time, and Restart reuses the port stored by the previous
 * Start.
 */
#include "support/fake_config_centre.h"

#include <utility>

#include "common/md5.h"
#include "grpc_config_api.grpc.pb.h"
#include "model.pb.h"

namespace corvane::testing {

// Forwards each method to the centre: the scripted handler when one is set, else the default.
class FakeConfigCentre::Service final : public v1::CorvaneConfigGRPC::Service {
 public:
  // Keeps a reference to the centre, which owns this service through service_ and resets it in
  // Stop.
  explicit Service(FakeConfigCentre& centre) : centre_(centre) {}

  grpc::Status GetConfigFile(grpc::ServerContext* context, const v1::ClientConfigFileInfo* request,
                             v1::ConfigClientResponse* answer) override {
    // Each override passes its method name, the member pointer of its handler slot, and a lambda
    // running the default.
    return Serve("GetConfigFile", &FakeConfigCentre::get_handler_, *context, *request, *answer,
                 [&] { return centre_.DefaultGet(*request, *answer); });
  }
  grpc::Status WatchConfigFiles(grpc::ServerContext* context, const v1::ClientWatchConfigFileRequest* request,
                                v1::ConfigClientResponse* answer) override {
    // The watch default also gets the context so it can stop holding once the client cancels.
    return Serve("WatchConfigFiles", &FakeConfigCentre::watch_handler_, *context, *request, *answer,
                 [&] { return centre_.DefaultWatch(*context, *request, *answer); });
  }
  grpc::Status CreateConfigFile(grpc::ServerContext* context, const v1::ConfigFile* request,
                                v1::ConfigClientResponse* answer) override {
    // Create and Update share DefaultEdit, so both simply overwrite the draft.
    return Serve("CreateConfigFile", &FakeConfigCentre::create_handler_, *context, *request, *answer,
                 [&] { return centre_.DefaultEdit(*request, *answer); });
  }
  grpc::Status UpdateConfigFile(grpc::ServerContext* context, const v1::ConfigFile* request,
                                v1::ConfigClientResponse* answer) override {
    return Serve("UpdateConfigFile", &FakeConfigCentre::update_handler_, *context, *request, *answer,
                 [&] { return centre_.DefaultEdit(*request, *answer); });
  }
  grpc::Status PublishConfigFile(grpc::ServerContext* context, const v1::ConfigFileRelease* request,
                                 v1::ConfigClientResponse* answer) override {
    return Serve("PublishConfigFile", &FakeConfigCentre::publish_handler_, *context, *request, *answer,
                 [&] { return centre_.DefaultPublish(*request, *answer); });
  }
  grpc::Status GetConfigFileMetadataList(grpc::ServerContext* context, const v1::ConfigFileGroupRequest* request,
                                         v1::ConfigClientListResponse* answer) override {
    return Serve("GetConfigFileMetadataList", &FakeConfigCentre::list_handler_, *context, *request, *answer,
                 [&] { return centre_.DefaultList(*request, *answer); });
  }

 private:
  // Records the call before choosing a path, so scripted calls are recorded too. The handler is
  // copied under mu_ and then run after the lock is released. A blocking handler therefore holds
  // no lock, and a setter may swap the slot while an older copy is still running.
  template <typename Request, typename Response, typename Default>
  grpc::Status Serve(const char* method, Handler<Request, Response> FakeConfigCentre::*slot,
                     grpc::ServerContext& context, const Request& request, Response& answer, Default fallback) {
    // Record takes mu_ itself, so it must run before the lock below is taken.
    centre_.Record(method, context, request);
    Handler<Request, Response> handler;
    {
      std::lock_guard lock(centre_.mu_);
      handler = centre_.*slot;
    }
    // The default lambdas lock mu_ themselves. Calling them only after the scoped lock ends avoids
    // locking the non-recursive mutex twice. An empty handler falls back to the default.
    return handler ? handler(context, request, answer) : fallback();
  }

  FakeConfigCentre& centre_;
};

FakeConfigCentre::FakeConfigCentre() { Start("127.0.0.1:0"); }

FakeConfigCentre::~FakeConfigCentre() { Stop(); }

std::string FakeConfigCentre::Address() const { return "127.0.0.1:" + std::to_string(port_); }

bool FakeConfigCentre::Start(const std::string& address) {
  // A service object belongs to one server for good, so every start gets a fresh one.
  auto service = std::make_unique<Service>(*this);
  grpc::ServerBuilder builder;
  int bound = 0;
  // gRPC writes the chosen port into bound during BuildAndStart. It stays 0 if the address could
  // not be bound.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(service.get());
  auto server = builder.BuildAndStart();
  // On failure the local service is dropped and the existing service_, server_ and port_ are left
  // as they were.
  if (!server || bound == 0) return false;
  port_ = bound;
  service_ = std::move(service);
  server_ = std::move(server);
  return true;
}

void FakeConfigCentre::Stop() {
  {
    std::lock_guard lock(mu_);
    // Setting stopping_ before notifying makes held default watches break on their next check
    // instead of waiting out their hold. Shutdown then cancels whatever is still running after 1
    // s.
    stopping_ = true;
  }
  changed_.notify_all();
  // A second Stop, as when the destructor follows an explicit Stop, finds server_ empty and only
  // repeats the notify.
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    // The server is destroyed before the service it was built with, since the server uses the
    // registered service until then.
    server_.reset();
    service_.reset();
  }
}

bool FakeConfigCentre::Restart() {
  Stop();
  {
    std::lock_guard lock(mu_);
    // Cleared before starting again, or every default watch on the new server would return
    // DataNoChange at once.
    stopping_ = false;
  }
  // Reuses the stored port through Address(). Start returns false if that port cannot be bound
  // again.
  return Start(Address());
}

// Defines six setters that each replace one handler slot under mu_. Passing an empty handler makes
// Serve fall back to the default again.
#define CORVANE_FAKE_CENTRE_SETTER(Name, Type, member) \
  void FakeConfigCentre::Name(Type handler) {          \
    std::lock_guard lock(mu_);                         \
    member = std::move(handler);                       \
  }
CORVANE_FAKE_CENTRE_SETTER(OnGetConfigFile, FileHandler, get_handler_)
CORVANE_FAKE_CENTRE_SETTER(OnWatchConfigFiles, WatchHandler, watch_handler_)
CORVANE_FAKE_CENTRE_SETTER(OnCreateConfigFile, EditHandler, create_handler_)
CORVANE_FAKE_CENTRE_SETTER(OnUpdateConfigFile, EditHandler, update_handler_)
CORVANE_FAKE_CENTRE_SETTER(OnPublishConfigFile, PublishHandler, publish_handler_)
CORVANE_FAKE_CENTRE_SETTER(OnGetConfigFileMetadataList, ListHandler, list_handler_)
#undef CORVANE_FAKE_CENTRE_SETTER

void FakeConfigCentre::Release(v1::ClientConfigFileInfo file) {
  // A release time is filled in only when the file has none.
  if (!file.has_release_time()) file.mutable_release_time()->set_value("2024-01-01 00:00:00");
  {
    std::lock_guard lock(mu_);
    // Replaces any earlier release with the same namespace, group and file name, and each call
    // advances the revision. The notify below comes after unlocking.
    released_[KeyOf(file)] = std::move(file);
    ++revision_;
  }
  changed_.notify_all();
}

void FakeConfigCentre::Remove(const std::string& ns, const std::string& group, const std::string& name) {
  {
    std::lock_guard lock(mu_);
    // Erasing an absent key does nothing, but the revision still advances.
    released_.erase(FileKey{ns, group, name});
    ++revision_;
  }
  changed_.notify_all();
}

void FakeConfigCentre::SetWatchHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  // Only watches that start later use the new hold; a watch already held fixed its deadline on
  // entry.
  watch_hold_ = hold;
}

std::vector<RecordedCall> FakeConfigCentre::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<RecordedCall> FakeConfigCentre::Calls(std::string_view method) const {
  std::vector<RecordedCall> selected;
  // Filters a copy taken under the lock, so moving entries out of it leaves calls_ intact.
  for (auto& call : Calls()) {
    if (call.Method == method) selected.push_back(std::move(call));
  }
  return selected;
}

void FakeConfigCentre::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void FakeConfigCentre::Record(std::string method, const grpc::ServerContext& context,
                              const google::protobuf::Message& request) {
  RecordedCall call;
  call.Method = std::move(method);
  // Client metadata may repeat a key; assigning into the map keeps the last value.
  for (const auto& [key, value] : context.client_metadata()) {
    call.Metadata[std::string(key.data(), key.size())] = std::string(value.data(), value.size());
  }
  // New() makes a message of the request's own dynamic type, so RequestAs<T> can dynamic_cast it.
  // The copy outlives the call's own request.
  std::shared_ptr<google::protobuf::Message> copy(request.New());
  copy->CopyFrom(request);
  call.Request = std::move(copy);
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

FakeConfigCentre::FileKey FakeConfigCentre::KeyOf(const v1::ClientConfigFileInfo& file) {
  return FileKey{file.namespace_().value(), file.group().value(), file.file_name().value()};
}

grpc::Status FakeConfigCentre::DefaultGet(const v1::ClientConfigFileInfo& request, v1::ConfigClientResponse& answer) {
  std::lock_guard lock(mu_);
  auto it = released_.find(KeyOf(request));
  answer = it == released_.end() ? Answer(v1::NotFoundResource, "config file not exist")
                                 : Answer(v1::ExecuteSuccess, "execute success", &it->second);
  return grpc::Status::OK;
}

grpc::Status FakeConfigCentre::DefaultWatch(grpc::ServerContext& context,
                                            const v1::ClientWatchConfigFileRequest& request,
                                            v1::ConfigClientResponse& answer) {
  std::unique_lock lock(mu_);
  // The deadline is fixed once on entry from watch_hold_, however often the loop wakes.
  const auto deadline = std::chrono::steady_clock::now() + watch_hold_;
  for (;;) {
    // Scans watched files in request order and answers the first one released with a different
    // version. For example, a client holding version 3 gets nothing while 3 is released, but gets
    // version 4 once it is released. A version lower than the client's also counts. A watched file
    // absent from released_ never answers.
    for (const auto& watched : request.watch_files()) {
      auto it = released_.find(KeyOf(watched));
      if (it != released_.end() && it->second.version().value() != watched.version().value()) {
        answer = Answer(v1::ExecuteSuccess, "execute success", &it->second);
        return grpc::Status::OK;
      }
    }
    // This is checked after the scan, so a change already present on entry is answered even with a
    // zero hold or while stopping.
    if (stopping_ || context.IsCancelled() || std::chrono::steady_clock::now() >= deadline) break;
    // Short slices so that a client that went away is noticed.
    changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
  // No configfile is attached to the no-change answer.
  answer = Answer(v1::DataNoChange, "data no change");
  return grpc::Status::OK;
}

grpc::Status FakeConfigCentre::DefaultEdit(const v1::ConfigFile& request, v1::ConfigClientResponse& answer) {
  std::lock_guard lock(mu_);
  // Keyed by the request's name field. released_ is left untouched, so Get and Watch do not see
  // the edit until a publish.
  drafts_[FileKey{request.namespace_().value(), request.group().value(), request.name().value()}] =
      request.content().value();
  const auto file =
      File(request.namespace_().value(), request.group().value(), request.name().value(), request.content().value(), 0);
  answer = Answer(v1::ExecuteSuccess, "execute success", &file);
  return grpc::Status::OK;
}

grpc::Status FakeConfigCentre::DefaultPublish(const v1::ConfigFileRelease& request, v1::ConfigClientResponse& answer) {
  const FileKey key{request.namespace_().value(), request.group().value(), request.file_name().value()};
  v1::ClientConfigFileInfo released;
  {
    std::lock_guard lock(mu_);
    auto draft = drafts_.find(key);
    auto current = released_.find(key);
    // Publishing needs either a draft or an existing release for the key.
    if (draft == drafts_.end() && current == released_.end()) {
      answer = Answer(v1::NotFoundResource, "config file not exist");
      return grpc::Status::OK;
    }
    // For example, with nothing released yet the version is 1; with version 3 released it becomes
    // 4.
    const std::uint64_t version = current == released_.end() ? 1 : current->second.version().value() + 1;
    // A draft's content wins over the current release. drafts_ is never erased, so a later publish
    // without a new edit releases the same draft content again.
    const std::string content = draft != drafts_.end() ? draft->second : current->second.content().value();
    released = File(std::get<0>(key), std::get<1>(key), std::get<2>(key), content, version);
  }
  // Release takes mu_ itself, so it runs after the scoped lock ends. The answer is built from the
  // local copy, which carries no release time.
  Release(released);
  answer = Answer(v1::ExecuteSuccess, "execute success", &released);
  return grpc::Status::OK;
}

grpc::Status FakeConfigCentre::DefaultList(const v1::ConfigFileGroupRequest& request,
                                           v1::ConfigClientListResponse& answer) {
  const std::string& ns = request.config_file_group().namespace_().value();
  const std::string& group = request.config_file_group().name().value();
  std::lock_guard lock(mu_);
  answer.mutable_code()->set_value(v1::ExecuteSuccess);
  answer.mutable_info()->set_value("execute success");
  // The revision is the count of every Release and Remove across all groups, sent as a decimal
  // string.
  answer.mutable_revision()->set_value(std::to_string(revision_));
  answer.set_namespace_(ns);
  answer.set_group(group);
  for (const auto& [key, file] : released_) {
    // Skips files from other namespaces or groups. Map order lists the group's files sorted by
    // file name.
    if (std::get<0>(key) != ns || std::get<1>(key) != group) continue;
    v1::ClientConfigFileInfo* item = answer.add_config_file_infos();
    *item = file;
    // The content is dropped from each listed item, while its version and md5 are kept.
    item->clear_content();
  }
  return grpc::Status::OK;
}

v1::ClientConfigFileInfo FakeConfigCentre::File(const std::string& ns, const std::string& group,
                                                const std::string& name, const std::string& content,
                                                std::uint64_t version) {
  v1::ClientConfigFileInfo file;
  file.mutable_namespace_()->set_value(ns);
  file.mutable_group()->set_value(group);
  file.mutable_file_name()->set_value(name);
  file.mutable_content()->set_value(content);
  file.mutable_version()->set_value(version);
  file.mutable_md5()->set_value(Md5Hex(content));
  // Release name from the version, e.g. version 3 gives "release-3".
  file.mutable_name()->set_value("release-" + std::to_string(version));
  return file;
}

v1::ConfigClientResponse FakeConfigCentre::Answer(std::uint32_t code, const std::string& info,
                                                  const v1::ClientConfigFileInfo* file) {
  v1::ConfigClientResponse answer;
  answer.mutable_code()->set_value(code);
  answer.mutable_info()->set_value(info);
  // A configfile is attached only when a file is passed.
  if (file != nullptr) *answer.mutable_configfile() = *file;
  return answer;
}

}  // namespace corvane::testing
