// The access token check shared by both gRPC services.
#pragma once

#include <grpcpp/server_context.h>

#include <string>

namespace corvane::devcentre {

inline constexpr const char* kTokenHeader = "x-corvane-token";

// True when no token is configured or the call carries exactly it.
bool Authorized(const grpc::CallbackServerContext& context, const std::string& token);

}  // namespace corvane::devcentre
