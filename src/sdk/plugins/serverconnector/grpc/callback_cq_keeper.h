// Keeps gRPC's shared callback completion queue alive for the whole process.
//
// Where the gRPC library has no callback-capable poller, every channel that
// runs a callback-API call (the Discover stream) holds a reference to one
// process-wide "alternative" completion queue, which is shut down when the last
// such channel goes. Debian's gRPC 1.51 can abort in its nexting thread
// ("assertion failed: prior > 0") when that happens while another channel is
// starting a call, as it does when an idle discovery connection is closed and
// the next refresh dials a new one. One channel that is never destroyed keeps
// the queue's reference count above zero.
//
//   KeepCallbackQueueAlive();   // before the first callback call of the process
#pragma once

namespace corvane::serverconnector {

// Idempotent and thread-safe; the first call makes one callback call on a
// channel that the process keeps until it exits.
void KeepCallbackQueueAlive();

}  // namespace corvane::serverconnector
