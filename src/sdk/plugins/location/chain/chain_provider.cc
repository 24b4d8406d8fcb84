/*
 * Works out the process location (region, zone, campus) from a chain of providers listed in the
 * global configuration. Init builds one provider per configured entry, fails on an unknown type,
 * and orders the providers by Priority(). GetLocation asks each provider in that order and keeps
 * the last answer that succeeded. Option values count as text only when YAML would read them as
 * strings. The local provider caches its first answer, while the HTTP provider fetches each field
 * from its own URL on every call.
 */
#include "sdk/plugins/location/chain/chain_provider.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <httplib.h>

#include <algorithm>
#include <regex>

#include "corvane/base/mutex.h"
#include "corvane/config/configuration.h"
#include "corvane/log.h"
#include "sdk/contracts/registry.h"
#include "sdk/plugins/location/chain/remote_service_provider.h"

namespace corvane::location {
namespace {

// Whether a plain (unquoted) scalar reads as something other than text: null,
// a boolean or a number, as YAML's core schema resolves them.
bool ResolvesToNonText(const std::string& plain) {
  // The patterns compile once, on first use. The empty string matches kNull, so an empty plain
  // value also counts as non-text.
  static const std::regex kNull("^(|~|null|Null|NULL)$");
  static const std::regex kBool("^(true|True|TRUE|false|False|FALSE)$");
  // Examples: "0x1F", "0o17", "1_000" and "-3" match kInt; ".5", "1e3", ".inf" and ".nan" match
  // kFloat.
  static const std::regex kInt("^[-+]?(0x[0-9a-fA-F_]+|0o[0-7_]+|0b[01_]+|[0-9][0-9_]*)$");
  static const std::regex kFloat(
      "^([-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN))$");
  return std::regex_match(plain, kNull) || std::regex_match(plain, kBool) || std::regex_match(plain, kInt) ||
         std::regex_match(plain, kFloat);
}

// GET `url`; the body whatever the status, as long as an answer came.
SDKResult<std::string> FetchText(const std::string& url, std::chrono::milliseconds timeout) {
  const auto scheme_end = url.find("://");
  const auto path_begin = scheme_end == std::string::npos ? std::string::npos : url.find('/', scheme_end + 3);
  const std::string base = path_begin == std::string::npos ? url : url.substr(0, path_begin);
  const std::string path = path_begin == std::string::npos ? "/" : url.substr(path_begin);
  httplib::Client client(base);
  if (!client.is_valid()) {
    return Fail(NewSDKError(ErrCodeAPIInvalidConfig, nullptr, "Get \"{}\": unsupported protocol scheme", url));
  }
  client.set_connection_timeout(timeout);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
  auto answer = client.Get(path);
  // Only a transport failure is an error; a 404 or 500 answer still yields its body as the value.
  if (!answer) {
    return Fail(NewSDKError(ErrCodeNetworkError, nullptr, "Get \"{}\": {}", url, httplib::to_string(answer.error())));
  }
  return answer->body;
}

}  // namespace

// Example: region: 123 and region: true give "", while region: "123" gives "123". A missing key, a
// sequence, a map, or any other explicit tag also gives "".
std::string OptionText(const ProviderOptions& options, const std::string& key) {
  const auto it = options.find(key);
  if (it == options.end() || !it->second.IsDefined() || !it->second.IsScalar()) return {};
  const YAML::Node& node = it->second;
  const std::string& tag = node.Tag();
  // "!" is the tag of a quoted scalar, so its text is taken as written.
  if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") return node.Scalar();
  if (tag == "?" || tag.empty()) return ResolvesToNonText(node.Scalar()) ? std::string() : node.Scalar();
  return {};
}

LocalProvider::LocalProvider(const ProviderOptions& options) : options_(options) {}

SDKResult<Location> LocalProvider::GetLocation() {
  MutexLock lock(mu_);
  // The options are read once, under the lock; later calls return that same location without
  // reading the options again.
  if (!location_) {
    log::Base()->Infof("start use env location provider");
    location_ = Location{OptionText(options_, "region"), OptionText(options_, "zone"), OptionText(options_, "campus")};
  }
  return *location_;
}

RemoteHttpProvider::RemoteHttpProvider(const ProviderOptions& options, std::chrono::milliseconds timeout)
    : region_url_(OptionText(options, "region")),
      zone_url_(OptionText(options, "zone")),
      campus_url_(OptionText(options, "campus")),
      timeout_(timeout) {
  log::Base()->Infof("start remoteHttp location provider");
}

SDKResult<Location> RemoteHttpProvider::GetLocation() {
  // A failed fetch is logged and becomes an empty field, so the call itself always succeeds, even
  // when all three fields are empty.
  const auto fetch = [this](std::string_view what, const std::string& url) {
    auto text = FetchText(url, timeout_);
    if (!text.ok()) {
      log::Base()->Errorf("get {} from remote http error: {}", what, text.error()->Detail());
      return std::string();
    }
    return std::move(text).value();
  };
  Location location{fetch("region", region_url_), fetch("zone", zone_url_), fetch("campus", campus_url_)};
  if (location.IsEmpty()) log::Base()->Errorf("get location from remote http error: {}", "all location is empty");
  log::Base()->Infof("get location from remote http: region={}, campus={}, zone={}", location.Region, location.Campus,
                     location.Zone);
  return location;
}

SDKStatus ChainProvider::Init(InitContext& ctx) {
  if (auto st = PluginBase::Init(ctx); !st.ok()) return st;
  for (const LocationProviderConfigImpl& entry : ctx.Config->GetGlobal().GetLocation().GetProviders()) {
    if (entry.GetType() == kLocalProviderType) {
      providers_.push_back(std::make_unique<LocalProvider>(entry.GetOptions()));
    } else if (entry.GetType() == kRemoteHttpProviderType) {
      providers_.push_back(std::make_unique<RemoteHttpProvider>(entry.GetOptions(), options_.call_timeout));
    } else if (entry.GetType() == kRemoteServiceProviderType) {
      // An empty (or non-text) target is an empty value, not a broken setting:
      // the provider stands, and each of its calls fails and is skipped.
      providers_.push_back(std::make_unique<RemoteServiceProvider>(
          entry.GetOptions(), ctx.Config->GetGlobal().GetAPI().GetBindIP(), options_.call_timeout));
    } else {
      log::Base()->Errorf("unknown location provider type: {}", entry.GetType());
      return Fail(NewSDKError(ErrCodeAPIInvalidConfig, nullptr, "unknown location provider type"));
    }
  }
  // The stable sort keeps configuration order among providers of equal priority.
  std::stable_sort(providers_.begin(), providers_.end(),
                   [](const auto& a, const auto& b) { return a->Priority() < b->Priority(); });
  std::vector<std::string> names;
  for (const auto& provider : providers_) names.push_back(provider->Name());
  log::Base()->Infof("active location provider: [{}]", fmt::join(names, " "));
  return {};
}

// Every provider is asked, and each success overwrites the one before, so the last successful
// provider in priority order wins, even with an empty answer. If none succeeds, the default
// Location is returned without an error.
SDKResult<Location> ChainProvider::GetLocation() {
  Location location;
  for (const auto& provider : providers_) {
    auto answer = provider->GetLocation();
    if (!answer.ok()) {
      log::Base()->Errorf("get location from plugin {} error: {}", provider->Name(), answer.error()->Error());
      continue;
    }
    location = *answer;
  }
  return location;
}

void RegisterChainLocationProvider() {
  static std::once_flag once;
  // call_once registers the type before the plugin, once per process, however many callers there
  // are.
  std::call_once(once, [] {
    RegisterLocationProviderType();
    RegisterPlugin([] { return std::make_unique<ChainProvider>(); });
  });
}

}  // namespace corvane::location
