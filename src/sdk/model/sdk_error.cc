/*
 * Names, classifies and formats SDK error codes, and builds the message text of SDKError and
 * DiscoverError. Client codes from ErrCodeUnknown through ErrCodeConsumerInitCalleeError are named
 * through a table indexed from BaseIndexErrCode. Server codes are grouped by their quotient by
 * RetCodeDivFactor. SDKError::Error appends the cause's message when one is present, and for a
 * nested SDKError that message includes its own cause in turn.
 */
#include "corvane/sdk_error.h"

#include <array>
#include <string_view>

namespace corvane {
namespace {

// Position i names code BaseIndexErrCode + i, so an inserted code shifts every later name unless
// the table changes with it.
constexpr std::array<std::string_view, 22> kClientCodeNames = {
    "ErrCodeUnknown",
    "ErrCodeAPIInvalidArgument",
    "ErrCodeAPIInvalidConfig",
    "ErrCodePluginError",
    "ErrCodeAPITimeoutError",
    "ErrCodeInvalidStateError",
    "ErrCodeServerUserError",
    "ErrCodeNetworkError",
    "ErrCodeCircuitBreakerError",
    "ErrCodeInstanceInfoError",
    "ErrCodeAPIInstanceNotFound",
    "ErrCodeInvalidRule",
    "ErrCodeRouteRuleNotMatch",
    "ErrCodeInvalidResponse",
    "ErrCodeInternalError",
    "ErrCodeServiceNotFound",
    "ErrCodeServerException",
    "ErrCodeLocationNotFound",
    "ErrCodeLocationMismatch",
    "ErrCodeDstMetaMismatch",
    "ErrCodeMeshConfigNotFound",
    "ErrCodeConsumerInitCalleeError",
};

}  // namespace

std::string ErrCodeToString(ErrCode code) {
  if (code == ErrCodeSuccess) return "Success";
  // Codes outside the client range, such as server-derived codes, are all named "ErrCodeUnknown".
  if (code >= ErrCodeUnknown && code <= ErrCodeConsumerInitCalleeError) {
    return std::string(kClientCodeNames[static_cast<std::size_t>(code - BaseIndexErrCode)]);
  }
  return "ErrCodeUnknown";
}

// Only network errors and server exceptions are worth retrying. Any other code is treated as
// final.
bool Retryable(ErrCode code) { return code == ErrCodeNetworkError || code == ErrCodeServerException; }

ErrCode ConvertServerErrorToRpcError(std::uint32_t server_code) {
  // Only the class given by the quotient matters. Any class not listed becomes
  // ErrCodeUnknownServerError.
  switch (server_code / RetCodeDivFactor) {
    case 200:
      return ErrCodeSuccess;
    case 400:
      return ErrCodeInvalidRequest;
    case 401:
      return ErrCodeUnauthorized;
    case 403:
      return ErrCodeRequestLimit;
    case 404:
      return ErrCodeCmdbNotFound;
    case 500:
      return ErrCodeServerError;
    default:
      return ErrCodeUnknownServerError;
  }
}

ErrCode ServerCodeToErrCode(std::uint32_t server_code) {
  return server_code / RetCodeDivFactor == ServerExceptionRetCode ? ErrCodeServerException : ErrCodeServerUserError;
}

std::string ErrorCause::Message() const {
  if (sdk_error_) return sdk_error_->Error();
  // A cause with neither an SDK error nor text gives an empty message.
  return text_.value_or("");
}

SDKError::SDKError(ErrCode code, ErrorCause cause, std::string detail, std::uint32_t server_code,
                   std::string server_info)
    : err_code_(code),
      err_detail_(std::move(detail)),
      cause_(std::move(cause)),
      server_code_(server_code),
      server_info_(std::move(server_info)) {}

std::string SDKError::Error() const {
  // The cause part is left out entirely when no cause is present, rather than printing an empty
  // one.
  if (!cause_.present()) return fmt::format("Corvane-{}({}): {}", err_code_, ErrCodeToString(err_code_), err_detail_);
  return fmt::format("Corvane-{}({}): {}, cause: {}", err_code_, ErrCodeToString(err_code_), err_detail_,
                     cause_.Message());
}

std::string DiscoverError::Error() const {
  return fmt::format("receive {} from discover, message is {}", Code, Message);
}

}  // namespace corvane
