// A push gateway client for one group: PUT replaces the group's series with
// the given exposition text, DELETE removes the group.
//
//   PushClient pusher("127.0.0.1:9091", "corvane-client", {"instance", context_id});
//   if (auto st = pusher.Push(registry.Render()); !st.ok()) log(st.error().message());
//   (void)pusher.Delete();
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "corvane/base/result.h"

namespace httplib {
class Client;
class Result;
}  // namespace httplib

namespace corvane::prometheus {

// Bounds of one request to the gateway; a silent gateway must not hold the reporter up for long.
inline constexpr std::chrono::seconds kPushConnectTimeout{2};
inline constexpr std::chrono::seconds kPushIOTimeout{5};

class PushClient {
 public:
  // `address` is "host:port" or a URL ("http://host:port"); the group is the job and one grouping label.
  PushClient(std::string address, std::string job, std::pair<std::string, std::string> grouping);

  Status Push(const std::string& text) const;
  Status Delete() const;

  // "/metrics/job/<job>/<label>/<value>", each part escaped for a path segment
  // (base64 when it holds a slash or is empty, as the gateway expects).
  const std::string& Path() const { return path_; }

 private:
  Status Send(const std::function<httplib::Result(httplib::Client&, const std::string&)>& request,
              const char* what) const;

  std::string base_url_;
  std::string path_;
};

}  // namespace corvane::prometheus
