/*
 * Builds the discovery answers from two sources: services declared in a YAML file under the root,
 * parsed by Reload, and, when registrations_ is set, registered instances that Current merges in.
 * Each service is kept as an Entry holding a ready DiscoverResponse whose revision is an MD5 of
 * its deterministic serialisation. Answer can therefore reply "no change" to a client that holds
 * the current revision, and otherwise share the entry's response. A built-in gateway service, made
 * in the constructor, is carried into every map. services_ is swapped under mu_, reload_mu_
 * serialises Reload, and merged_mu_ guards the cache of the last merge.
 */
#include "devcentre/service_catalog.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <unistd.h>

#include <exception>
#include <set>
#include <vector>

#include "common/file_io.h"
#include "common/md5.h"

namespace corvane::devcentre {
namespace {

constexpr std::uint32_t kDefaultWeight = 100;
constexpr std::uint32_t kMaxWeight = 10000;

// A missing or null node gives an empty map. Any other non-map, or a value that cannot convert to
// text, throws, and Reload catches that and rejects the whole file.
std::map<std::string, std::string> StringMap(const YAML::Node& node, const std::string& where) {
  std::map<std::string, std::string> out;
  if (!node || node.IsNull()) return out;
  if (!node.IsMap()) throw std::runtime_error(where + ": expected a map of texts");
  for (const auto& item : node) out[item.first.as<std::string>()] = item.second.as<std::string>();
  return out;
}

// A missing or null key reads as empty text, so callers treat "absent" and "empty" alike.
std::string Text(const YAML::Node& node, const char* key) {
  const YAML::Node value = node[key];
  return value && !value.IsNull() ? value.as<std::string>() : std::string();
}

v1::Instance ParseInstance(const YAML::Node& node, const std::string& ns, const std::string& name,
                           const std::string& where) {
  // Each error names its place, for example "services[2], instances[0]: port is missing".
  if (!node.IsMap()) throw std::runtime_error(where + ": expected a map");
  v1::Instance instance;
  const std::string host = Text(node, "host");
  if (host.empty()) throw std::runtime_error(where + ": host is missing");
  const YAML::Node port = node["port"];
  if (!port) throw std::runtime_error(where + ": port is missing");
  // as<int> throws on a non-integer; the range check then keeps 1..65535.
  const int port_number = port.as<int>();
  if (port_number <= 0 || port_number > 65535) throw std::runtime_error(where + ": port must lie in 1..65535");
  // A missing weight becomes 100; anything above 10000 rejects the file.
  const std::uint32_t weight = node["weight"] ? node["weight"].as<std::uint32_t>() : kDefaultWeight;
  if (weight > kMaxWeight) throw std::runtime_error(where + ": weight must lie in 0..10000");
  // The id stays the same as long as the address does, so clients keep their per-instance state.
  instance.mutable_id()->set_value(Md5Hex(fmt::format("{}/{}/{}:{}", ns, name, host, port_number)));
  // The id text uses the same format as Registrations::IdOf, so a declared and a registered
  // instance at one address share an id.
  instance.mutable_service()->set_value(name);
  instance.mutable_namespace_()->set_value(ns);
  instance.mutable_host()->set_value(host);
  instance.mutable_port()->set_value(static_cast<std::uint32_t>(port_number));
  instance.mutable_weight()->set_value(weight);
  // The same defaults Register applies: healthy true, isolate false.
  instance.mutable_healthy()->set_value(node["healthy"] ? node["healthy"].as<bool>() : true);
  instance.mutable_isolate()->set_value(node["isolate"] ? node["isolate"].as<bool>() : false);
  if (auto protocol = Text(node, "protocol"); !protocol.empty()) instance.mutable_protocol()->set_value(protocol);
  if (auto version = Text(node, "version"); !version.empty()) instance.mutable_version()->set_value(version);
  for (const auto& [key, value] : StringMap(node["metadata"], where + ", metadata")) {
    (*instance.mutable_metadata())[key] = value;
  }
  // Missing region, zone or campus keys are set as empty text rather than left unset.
  if (const YAML::Node location = node["location"]; location && !location.IsNull()) {
    if (!location.IsMap()) throw std::runtime_error(where + ", location: expected a map");
    instance.mutable_location()->mutable_region()->set_value(Text(location, "region"));
    instance.mutable_location()->mutable_zone()->set_value(Text(location, "zone"));
    instance.mutable_location()->mutable_campus()->set_value(Text(location, "campus"));
  }
  return instance;
}

}  // namespace

ServiceCatalog::ServiceCatalog(std::string root, std::string gateway_host, int gateway_port, Log& log)
    : path_(root + "/" + std::string(kServicesFileName)),
      gateway_host_(std::move(gateway_host)),
      gateway_port_(gateway_port),
      log_(log) {
  auto services = std::make_shared<Services>();
  v1::Service gateway;
  gateway.mutable_name()->set_value(kGatewayService);
  gateway.mutable_namespace_()->set_value(kGatewayNamespace);
  v1::Instance instance;
  instance.mutable_id()->set_value(Md5Hex(fmt::format("{}:{}", gateway_host_, gateway_port_)));
  instance.mutable_service()->set_value(kGatewayService);
  instance.mutable_namespace_()->set_value(kGatewayNamespace);
  instance.mutable_host()->set_value(gateway_host_);
  instance.mutable_port()->set_value(static_cast<std::uint32_t>(gateway_port_));
  instance.mutable_protocol()->set_value("http");
  instance.mutable_weight()->set_value(kDefaultWeight);
  instance.mutable_healthy()->set_value(true);
  instance.mutable_isolate()->set_value(false);
  Instances instances;
  instances.Add(std::move(instance));
  // Until the first successful Reload, services_ holds only this gateway entry.
  AddService(*services, std::move(gateway), std::move(instances));
  services_ = std::move(services);
}

void ServiceCatalog::AddService(Services& services, v1::Service service, Instances instances) {
  auto built = std::make_shared<Entry>();
  Entry& entry = *built;
  entry.instances.set_type(v1::DiscoverResponse::INSTANCE);
  entry.instances.mutable_instances()->Swap(&instances);
  // Deterministic bytes: equal data gives an equal revision.
  std::string bytes;
  google::protobuf::io::StringOutputStream stream(&bytes);
  {
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    // The service is hashed before its revision is set, so the revision never feeds into its own
    // hash.
    service.SerializeToCodedStream(&coded);
    entry.instances.SerializeToCodedStream(&coded);
  }
  service.mutable_revision()->set_value(Md5Hex(bytes));
  *entry.instances.mutable_service() = service;
  // Code and info after the hash: the revision covers the data only.
  entry.instances.mutable_code()->set_value(v1::ExecuteSuccess);
  entry.instances.mutable_info()->set_value("execute success");
  entry.service = std::move(service);
  Key key{entry.service.namespace_().value(), entry.service.name().value()};
  // Replaces any entry under the same key. Entries are shared pointers, so copied Services maps
  // share them.
  services[std::move(key)] = std::move(built);
}

void ServiceCatalog::Reload() {
  // reload_mu_ alone guards file_present_ and last_text_; mu_ is held only around reads and swaps
  // of services_.
  MutexLock reload_lock(reload_mu_);
  auto text = ReadWholeFile(path_);
  if (!text.ok()) {
    // With no readable file that was seen before, nothing changes.
    if (!file_present_) return;  // no declarations: only the built-in service
    // Gone (or unreadable): an unreadable file keeps the declarations, a removed one drops them.
    if (::access(path_.c_str(), F_OK) == 0) {
      log_.Error("cannot read {}, the declared services stay as they are: {}", path_, text.error().message());
      return;
    }
    file_present_ = false;
    last_text_.clear();
    log_.Info("{} removed; only built-in services are served", path_);
    auto services = std::make_shared<Services>();
    MutexLock lock(mu_);
    const Key gateway{kGatewayNamespace, kGatewayService};
    (*services)[gateway] = services_->at(gateway);
    services_ = std::move(services);
    return;
  }
  // Unchanged text is skipped, including text found invalid last time (see the catch below), so a
  // broken file is reported once until it is edited.
  if (file_present_ && *text == last_text_) return;
  std::shared_ptr<Services> services;
  {
    MutexLock lock(mu_);
    services = std::make_shared<Services>();
    // Parsing below runs without mu_, so Current keeps serving the old map in the meantime.
    const Key gateway{kGatewayNamespace, kGatewayService};
    (*services)[gateway] = services_->at(gateway);
  }
  try {
    const YAML::Node root = YAML::Load(*text);
    const YAML::Node list = root["services"];
    // A present "services" key must be a list.
    if (list && !list.IsNull() && !list.IsSequence()) throw std::runtime_error("services: expected a list");
    std::set<Key> seen;
    int index = 0;
    for (const auto& node : list) {
      const std::string where = fmt::format("services[{}]", index++);
      const std::string ns = Text(node, "namespace");
      const std::string name = Text(node, "name");
      if (ns.empty() || name.empty()) throw std::runtime_error(where + ": namespace and name are required");
      // The built-in gateway cannot be redeclared.
      if (ns == kGatewayNamespace && name == kGatewayService) {
        throw std::runtime_error(where + ": " + std::string(kGatewayService) + " is built in");
      }
      // A duplicate namespace and name rejects the whole file.
      if (!seen.insert({ns, name}).second) throw std::runtime_error(where + ": declared twice");
      v1::Service service;
      service.mutable_name()->set_value(name);
      service.mutable_namespace_()->set_value(ns);
      for (const auto& [key, value] : StringMap(node["metadata"], where + ", metadata")) {
        (*service.mutable_metadata())[key] = value;
      }
      Instances instances;
      int i = 0;
      // Any instance error throws out of the loop, so the partly built map is discarded.
      for (const auto& instance : node["instances"]) {
        instances.Add(ParseInstance(instance, ns, name, fmt::format("{}, instances[{}]", where, i++)));
      }
      AddService(*services, std::move(service), std::move(instances));
    }
  } catch (const std::exception& e) {
    log_.Error("{} is not valid, the declared services stay as they are: {}", path_, e.what());
    // The invalid text is remembered so the same bytes are not parsed again; services_ keeps the
    // previous declarations.
    last_text_ = *text;
    file_present_ = true;
    return;
  }
  last_text_ = *text;
  file_present_ = true;
  // Minus one for the built-in gateway.
  log_.Info("serving {} declared service(s) from {}", services->size() - 1, path_);
  MutexLock lock(mu_);
  services_ = std::move(services);
}

std::shared_ptr<const ServiceCatalog::Services> ServiceCatalog::Current() const {
  std::shared_ptr<const Services> declared;
  {
    MutexLock lock(mu_);
    declared = services_;
  }
  // mu_ is released before Snapshot and merged_mu_ are taken, so this method never holds two of
  // these locks at once.
  if (registrations_ == nullptr) return declared;
  auto registered = registrations_->Snapshot();
  if (registered->empty()) return declared;

  MutexLock lock(merged_mu_);
  // Cache hit when both inputs are the same objects as last time. Snapshot returns the same
  // pointer while nothing changed, and Reload replaces services_ only when the declarations
  // change.
  if (merged_ && merged_declared_ == declared && merged_registered_ == registered) return merged_;
  // With the same declarations, a service whose registered list is the same
  // object as last time merges to the same entry: only changed services are
  // copied, serialised and hashed again, and the others stay shared.
  const bool same_declared = merged_ && merged_declared_ == declared;
  // Declared services without registrations are taken over from this copy; registered services
  // that have gone since last time do not reappear.
  auto merged = std::make_shared<Services>(*declared);
  for (const auto& [key, instances] : *registered) {
    if (same_declared) {
      const auto before = merged_registered_->find(key);
      if (before != merged_registered_->end() && before->second == instances) {
        (*merged)[key] = merged_->at(key);
        continue;
      }
    }
    v1::Service service;
    Instances all;
    // Declared instances come first, then registered ones; with 2 declared and 3 registered, the
    // entry lists 5. The old revision is cleared before AddService recomputes it.
    if (auto it = declared->find(key); it != declared->end()) {
      service = it->second->service;
      service.clear_revision();
      all.Reserve(it->second->instances.instances_size() + static_cast<int>(instances->size()));
      all = it->second->instances.instances();
    } else {
      service.mutable_namespace_()->set_value(key.first);
      service.mutable_name()->set_value(key.second);
      all.Reserve(static_cast<int>(instances->size()));
    }
    for (const auto& instance : *instances) *all.Add() = instance;
    AddService(*merged, std::move(service), std::move(all));
  }
  // The cache keeps the inputs and the result so an unchanged next call returns merged_ directly.
  merged_ = merged;
  merged_declared_ = std::move(declared);
  merged_registered_ = std::move(registered);
  return merged;
}

std::shared_ptr<const v1::DiscoverResponse> ServiceCatalog::Answer(const v1::DiscoverRequest& request) const {
  std::shared_ptr<const Services> services = Current();
  const std::string& ns = request.service().namespace_().value();
  const std::string& name = request.service().name().value();
  const std::string& held = request.service().revision().value();
  auto answer = std::make_shared<v1::DiscoverResponse>();
  v1::DiscoverResponse& response = *answer;
  auto keyed = [&] {
    // The type and the service are echoed always: the client files the answer under them.
    response.set_type(static_cast<v1::DiscoverResponse::DiscoverResponseType>(request.type()));
    response.mutable_service()->mutable_name()->set_value(name);
    response.mutable_service()->mutable_namespace_()->set_value(ns);
  };
  // Returns whether the client already holds `revision`; an empty held revision never matches.
  auto answered = [&](const std::string& revision) {
    const bool same = !held.empty() && held == revision;
    response.mutable_code()->set_value(same ? v1::DataNoChange : v1::ExecuteSuccess);
    response.mutable_info()->set_value(same ? "data is not changed" : "execute success");
    response.mutable_service()->mutable_revision()->set_value(revision);
    return same;
  };
  switch (request.type()) {
    case v1::DiscoverRequest::INSTANCE: {
      auto it = services->find({ns, name});
      // An unknown service gets NotFoundResource and no revision.
      if (it == services->end()) {
        keyed();
        response.mutable_code()->set_value(v1::NotFoundResource);
        response.mutable_info()->set_value("not found resource");
        return answer;
      }
      // On a match only the key, code and revision are sent, without instances. Otherwise the
      // aliasing shared_ptr below keeps the whole entry alive while exposing its response.
      const std::string& revision = it->second->service.revision().value();
      if (!held.empty() && held == revision) {
        keyed();
        answered(revision);
        return answer;
      }
      // The entry's own answer, shared: a large service is not copied for every client.
      return std::shared_ptr<const v1::DiscoverResponse>(it->second, &it->second->instances);
    }
    case v1::DiscoverRequest::SERVICES: {
      keyed();
      std::string names;
      std::vector<const v1::Service*> listed;
      for (const auto& [key, entry] : *services) {
        // An empty namespace lists every service, the gateway included.
        if (!ns.empty() && key.first != ns) continue;
        listed.push_back(&entry->service);
        names += key.first + "/" + key.second + "@" + entry->service.revision().value() + ";";
      }
      // The list revision hashes every listed key and revision, for example "dev/api@<revision>;",
      // so a change to any listed service changes it. When it matches, no list is sent.
      if (answered(Md5Hex("services:" + names))) return answer;
      for (const v1::Service* service : listed) {
        v1::Service* out = response.add_services();
        // Only name, namespace, metadata and revision are listed, never instances.
        out->mutable_name()->set_value(service->name().value());
        out->mutable_namespace_()->set_value(service->namespace_().value());
        *out->mutable_metadata() = service->metadata();
        out->mutable_revision()->set_value(service->revision().value());
      }
      return answer;
    }
    default:
      // Rules are not kept here: an empty, correctly keyed answer with a stable revision.
      keyed();
      // The revision depends only on type, namespace and name, so a repeated request gets
      // DataNoChange.
      answered(Md5Hex(fmt::format("{}:{}/{}:empty", static_cast<int>(request.type()), ns, name)));
      return answer;
  }
}

}  // namespace corvane::devcentre
