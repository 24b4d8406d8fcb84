/*
 * Accepts client event batches over HTTP with cpp-httplib, logs each event as one escaped line and
 * keeps the newest kKeptEvents in a deque under `mu_`, which GET returns. Start installs the
 * handlers, binds, and runs the listener on its own thread; Stop waits until that listener is
 * running or has given up before stopping and joining it. Accept and ListJson hold the logic
 * without HTTP, so they can be called directly.
 */
#include "devcentre/event_gateway.h"

#include <httplib.h>

#include <chrono>
#include <exception>

#include "common/json_text.h"
#include "common/thread_start.h"

namespace corvane::devcentre {
namespace {

// Passed to httplib as the payload limit; larger bodies are refused before any handler runs.
constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
constexpr const char* kTokenHeader = "X-Corvane-Token";

// A missing or non-string field reads as empty; since Accept has already checked types, only
// missing fields give empty here.
std::string Text(const nlohmann::ordered_json& event, const char* key) {
  const auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

EventGateway::EventGateway(Log& log, std::string token)
    : log_(log), token_(std::move(token)), server_(std::make_unique<httplib::Server>()) {}

EventGateway::~EventGateway() { Stop(); }

std::pair<int, std::string> EventGateway::Accept(const std::string& body) {
  // Parsing without exceptions yields a discarded value on bad JSON instead of throwing.
  auto batch = nlohmann::ordered_json::parse(body, nullptr, false);
  if (batch.is_discarded()) return {400, "invalid JSON\n"};
  const auto list = batch.is_object() ? batch.find("Batch") : batch.end();
  if (list == batch.end() || !list->is_array()) return {400, "expected {\"Batch\":[...]}\n"};
  // The whole batch is checked before any event is kept: in [{"a":"x"},{"b":1}] the second event
  // makes it 400, and the first is neither logged nor stored.
  for (const auto& event : *list) {
    if (!event.is_object()) return {400, "every event must be an object\n"};
    for (const auto& [key, value] : event.items()) {
      if (!value.is_string()) return {400, "event field " + Quoted(key) + " is not a string\n"};
    }
  }
  // Logging and storing happen under one lock, so the log's order of events matches the list's
  // order even with concurrent posts.
  MutexLock lock(mu_);
  for (auto& event : *list) {
    // Every value comes from the caller: escaped, so that none of them can forge a line or a field.
    log_.Info(
        "event {} {} version={} client={} ip={} type={} at {}", Field(Text(event, "event_name")),
        Field(Text(event, "namespace") + "/" + Text(event, "config_group") + "/" + Text(event, "config_file_name")),
        Field(Text(event, "config_file_version")), Field(Text(event, "client_id")), Field(Text(event, "client_ip")),
        Field(Text(event, "client_type")), Field(Text(event, "event_time"), /*last=*/true));
    events_.push_back(std::move(event));
    // The deque never holds more than kKeptEvents: the 1001st event pushes out the oldest.
    if (events_.size() > kKeptEvents) events_.pop_front();
  }
  return {200, "ok\n"};
}

std::string EventGateway::ListJson() const {
  // Events are copied under the lock and serialized after it is released, so a slow reader holds
  // the lock only for the copy.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  {
    MutexLock lock(mu_);
    for (const auto& event : events_) list.push_back(event);
  }
  nlohmann::ordered_json body;
  body["Batch"] = std::move(list);
  return WriteJson(body) + "\n";
}

Result<int> EventGateway::Start(const std::string& host, int port) {
  try {
    server_->set_payload_max_length(kMaxBodyBytes);
    server_->set_keep_alive_timeout(2);
    // The token is compared before anything else is looked at.
    auto admitted = [this](const char* what, const httplib::Request& request, httplib::Response& response) {
      // An empty token admits every caller.
      if (token_.empty() || request.get_header_value(kTokenHeader) == token_) return true;
      log_.Warn("refused {} from {}: missing or wrong {}", what, Field(request.remote_addr), kTokenHeader);
      response.status = 401;
      response.set_content(std::string("unauthorized: missing or wrong ") + kTokenHeader + "\n", "text/plain");
      return false;
    };
    server_->Post(kEventsPath, [this, admitted](const httplib::Request& request, httplib::Response& response) {
      if (!admitted("an event batch", request, response)) return;
      auto [status, body] = Accept(request.body);
      if (status != 200)
        log_.Warn("refused an event batch from {}: {}", Field(request.remote_addr), body.substr(0, body.size() - 1));
      response.status = status;
      response.set_content(body, "text/plain");
    });
    server_->Get(kEventsPath, [this, admitted](const httplib::Request& request, httplib::Response& response) {
      if (!admitted("the event list", request, response)) return;
      response.set_content(ListJson(), "application/json");
    });
    // The exception's details are not logged; the caller only gets 500.
    server_->set_exception_handler([this](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
      log_.Error("event gateway request failed");
      response.status = 500;
    });
    int bound = port;
    // Port 0 lets the system choose; the chosen port, or a negative value on failure, comes back
    // and is returned to the caller.
    if (port == 0) {
      bound = server_->bind_to_any_port(host);
      if (bound < 0) return Fail(fmt::format("cannot bind the event gateway to {}", host));
    } else if (!server_->bind_to_port(host, port)) {
      return Fail(fmt::format("cannot bind the event gateway to {}:{}", host, port));
    }
    auto thread = TryStartThread([this] {
      try {
        server_->listen_after_bind();
      } catch (const std::exception& e) {
        log_.Error("event gateway stopped: {}", e.what());
      }
      // Set however the listener ends, so Stop's wait also ends for a listener that never started.
      listen_returned_ = true;
    });
    if (!thread.ok()) return Fail("cannot start the event gateway: " + thread.error().message());
    thread_ = std::move(*thread);
    return bound;
  } catch (const std::exception& e) {
    return Fail(fmt::format("cannot start the event gateway: {}", e.what()));
  }
}

void EventGateway::Stop() {
  // A second Stop, such as from the destructor after an explicit one, finds the thread joined and
  // returns.
  if (!thread_.joinable()) return;
  // stop() only acts on a server that is already listening; wait for that
  // moment (or for the listener to have given up) so the join cannot hang.
  while (!server_->is_running() && !listen_returned_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}

}  // namespace corvane::devcentre
