// Request ids and the random bits the network layer draws from UUIDs.
//
//   context.AddMetadata("request-id", NewRequestID("9"));   // "9" followed by 32 random bits in decimal
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// The first four bytes of a fresh random UUID, read big-endian.
std::uint32_t RandomUint32FromUUID();

// The last six bytes of a fresh random UUID.
std::string RandomSixBytesFromUUID();

// A request id: the decimal prefix of the kind of call, then RandomUint32FromUUID() in decimal.
std::string NewRequestID(std::string_view prefix);

}  // namespace corvane
