/*
 * Sends one group's exposition text to a push gateway. The constructor fixes the base URL and the
 * escaped group path once. Push and Delete go through Send, which builds a fresh client for each
 * request, bounds its timeouts and turns the answer into a Status through Check.
 */
#include "sdk/plugins/statreporter/prometheus/push_client.h"

#include <fmt/format.h>
#include <httplib.h>

#include "crypto/base64.h"

namespace corvane::prometheus {
namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encodes each byte outside the unreserved set, so "a b" becomes "a%20b".
std::string PathEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The gateway's base64 form of a path part: URL alphabet, no padding; "=" for an empty value.
std::string Base64Url(std::string_view text) {
  // Padding is stripped and "+" and "/" are swapped for "-" and "_", so "a/b" encodes to "YS9i".
  if (text.empty()) return "=";
  std::string encoded = Base64Encode(std::string(text));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  for (char& c : encoded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return encoded;
}

// A value that is empty or holds a slash cannot be a plain path segment, so it is sent as
// name@base64/<value>: ("instance", "a/b") gives "instance@base64/YS9i", while ("job",
// "corvane-client") gives "job/corvane-client".
std::string Segment(const std::string& name, const std::string& value) {
  if (value.empty() || value.find('/') != std::string::npos) return fmt::format("{}@base64/{}", name, Base64Url(value));
  return fmt::format("{}/{}", name, PathEscape(value));
}

Status Check(const httplib::Result& answer, const char* what, const std::string& url) {
  if (!answer) return Fail(fmt::format("{} {}: {}", what, url, httplib::to_string(answer.error())));
  // Only 200 and 202 count as success; any other status fails and carries the gateway's answer
  // body.
  if (answer->status != 200 && answer->status != 202) {
    return Fail(fmt::format("unexpected status code {} while pushing to {}: {}", answer->status, url, answer->body));
  }
  return {};
}

}  // namespace

PushClient::PushClient(std::string address, std::string job, std::pair<std::string, std::string> grouping)
    : base_url_(address.find("://") == std::string::npos ? "http://" + address : std::move(address)),
      path_(fmt::format("/metrics/{}/{}", Segment("job", job), Segment(grouping.first, grouping.second))) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Status PushClient::Push(const std::string& text) const {
  return Send(
      [&text](httplib::Client& client, const std::string& path) { return client.Put(path, text, kContentType); },
      "Put");
}

Status PushClient::Delete() const {
  return Send([](httplib::Client& client, const std::string& path) { return client.Delete(path); }, "Delete");
}

Status PushClient::Send(const std::function<httplib::Result(httplib::Client&, const std::string&)>& request,
                        const char* what) const {
  httplib::Client client(base_url_);
  if (!client.is_valid()) return Fail(fmt::format("invalid push gateway address {}", base_url_));
  client.set_connection_timeout(kPushConnectTimeout);
  client.set_read_timeout(kPushIOTimeout);
  client.set_write_timeout(kPushIOTimeout);
  return Check(request(client, path_), what, base_url_ + path_);
}

}  // namespace corvane::prometheus
