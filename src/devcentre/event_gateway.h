// EventGateway: the HTTP endpoint to which clients report configuration events.
//
//   POST /corvane/client/events   {"Batch":[{"event_name":...}, ...]}  -> 200, or 400 for bad JSON
//   GET  /corvane/client/events   {"Batch":[...the last 1000 events, oldest first...]}
//
// Every event is logged by its names and version, each escaped as needed; the
// reading side exists for tests and for users who want to see what their
// agents reported. With a token set, both sides require it in the
// "X-Corvane-Token" header, as the gRPC services do (401 without it).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"
#include "devcentre/log.h"

namespace httplib {
class Server;
}

namespace corvane::devcentre {

inline constexpr const char* kEventsPath = "/corvane/client/events";
inline constexpr std::size_t kKeptEvents = 1000;

class EventGateway {
 public:
  // `token` empty: open to every caller.
  explicit EventGateway(Log& log, std::string token = {});
  ~EventGateway();
  EventGateway(const EventGateway&) = delete;
  EventGateway& operator=(const EventGateway&) = delete;

  // Binds (port 0: any free port) and serves on a thread of its own; gives the port.
  Result<int> Start(const std::string& host, int port);
  void Stop();

  // The status and body a POST of `body` gets; kept apart from HTTP for clarity.
  std::pair<int, std::string> Accept(const std::string& body);
  std::string ListJson() const;

 private:
  Log& log_;
  const std::string token_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listen_returned_{false};
  mutable Mutex mu_;
  std::deque<nlohmann::ordered_json> events_ GUARDED_BY(mu_);
};

}  // namespace corvane::devcentre
