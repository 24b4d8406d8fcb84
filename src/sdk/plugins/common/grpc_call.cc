#include "sdk/plugins/common/grpc_call.h"

#include <fmt/format.h>

namespace corvane::plugincommon {
namespace {

std::string_view StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

}  // namespace

SDKStatus WaitReady(const RunContext& run, const ConnectionManager& manager, std::atomic<bool>& ready_seen,
                    const std::function<void()>& on_first_ready) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyWaitTimeout;
  for (;;) {
    if (run.IsDestroyed()) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "SDK context has destroyed"));
    if (std::chrono::steady_clock::now() >= deadline) return {};
    if (manager.IsReady()) {
      bool seen = false;
      if (ready_seen.compare_exchange_strong(seen, true) && on_first_ready) on_first_ready();
      return {};
    }
    (void)run.WaitFor(kReadyPollInterval);
  }
}

std::string RpcErrorText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", StatusCodeName(status.error_code()), status.error_message());
}

}  // namespace corvane::plugincommon
