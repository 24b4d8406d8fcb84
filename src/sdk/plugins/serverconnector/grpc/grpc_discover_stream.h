// The "grpc" connector's Discover streams: a callback reactor per stream, so
// that an open stream holds no thread of ours. Requests are written one at a
// time in order; answers go to the observer as they arrive.
//
//   DiscoverStreamFactory factory = NewGrpcDiscoverStreamFactory();
//   auto stream = factory(args, observer);   // args.Conn must be a connection of this connector
#pragma once

#include "sdk/plugins/serverconnector/common/discover_stream.h"

namespace corvane::serverconnector {

DiscoverStreamFactory NewGrpcDiscoverStreamFactory();

}  // namespace corvane::serverconnector
