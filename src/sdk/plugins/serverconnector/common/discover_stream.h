// The protocol-neutral view of one Discover stream: what the discovery part
// sends, and how the answers come back. The server connector plugin makes
// streams through a factory (DiscoverStreamFactory); tests can give their own.
//
//   DiscoverStreamObserver observer{
//       .OnResponse = [](DiscoverResponsePtr response) { ... },   // in order, one at a time
//       .OnEnd = [](std::string error) { ... }};                 // once, after the last response
//   auto stream = factory(DiscoverClientCreatorArgs{req_id, token, conn, timeout}, std::move(observer));
//   (*stream)->Send(request);
//   (*stream)->CloseSend();   // the server ends the stream; Cancel() ends it at once
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corvane/base/result.h"
#include "corvane/config/setting_value.h"
#include "request.pb.h"
#include "response.pb.h"
#include "sdk/network/connection.h"

namespace corvane::serverconnector {

using DiscoverResponsePtr = std::shared_ptr<const v1::DiscoverResponse>;

// The input of the stream factory.
struct DiscoverClientCreatorArgs {
  std::string ReqId;
  std::string AuthToken;
  std::shared_ptr<Connection> Conn;
  Duration Timeout{};  // zero: no deadline
};

struct DiscoverStreamObserver {
  std::function<void(DiscoverResponsePtr)> OnResponse;
  // The receive side is over: empty text after a clean end by the server, else why it broke.
  std::function<void(const std::string& error)> OnEnd;
};

class DiscoverStream {
 public:
  virtual ~DiscoverStream() = default;
  // Queues a request behind earlier ones; false once the stream has ended.
  virtual bool Send(const v1::DiscoverRequest& request) = 0;
  // No more requests; the server then ends the stream.
  virtual void CloseSend() = 0;
  // Ends the call at once.
  virtual void Cancel() = 0;
};

using DiscoverStreamFactory =
    std::function<Result<std::shared_ptr<DiscoverStream>>(const DiscoverClientCreatorArgs&, DiscoverStreamObserver)>;

}  // namespace corvane::serverconnector
