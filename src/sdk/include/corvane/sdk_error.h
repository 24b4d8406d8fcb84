/// @file
/// SDKError: the one error value of the client library.
///
/// It carries a numeric ErrCode, a detail text, an optional cause and, when the
/// failure came from the server, the server's response code and text. Values
/// are immutable and shared by reference (SDKErrorPtr); an absent pointer means
/// success. Fallible calls return SDKResult<T> / SDKStatus.
///
/// @code
/// SDKStatus Init() {
///   if (!ok) return Fail(NewSDKError(ErrCodeAPIInvalidConfig, nullptr, "fail to init {}", name));
///   return {};
/// }
/// if (auto st = Init(); !st.ok() && Retryable(st.error()->ErrorCode())) ...
/// @endcode
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

#include "corvane/base/export.h"
#include "corvane/base/result.h"

namespace corvane {

/// A numeric error code (client codes from 1000, call outcomes from 2000, local failures from 3000).
using ErrCode = std::int32_t;

/// Client error codes: what went wrong on the client's side of a call (ErrCodeToString names them).
/// Callers branch on these numbers, never on an error's text; ErrCodeCount is the size of the table.
///@{
inline constexpr ErrCode ErrCodeSuccess = 0;
inline constexpr ErrCode BaseIndexErrCode = 1000;
inline constexpr ErrCode ErrCodeUnknown = 1000;
inline constexpr ErrCode ErrCodeAPIInvalidArgument = 1001;
inline constexpr ErrCode ErrCodeAPIInvalidConfig = 1002;
inline constexpr ErrCode ErrCodePluginError = 1003;
inline constexpr ErrCode ErrCodeAPITimeoutError = 1004;
inline constexpr ErrCode ErrCodeInvalidStateError = 1005;
inline constexpr ErrCode ErrCodeServerUserError = 1006;
inline constexpr ErrCode ErrCodeNetworkError = 1007;
inline constexpr ErrCode ErrCodeCircuitBreakerError = 1008;
inline constexpr ErrCode ErrCodeInstanceInfoError = 1009;
inline constexpr ErrCode ErrCodeAPIInstanceNotFound = 1010;
inline constexpr ErrCode ErrCodeInvalidRule = 1011;
inline constexpr ErrCode ErrCodeRouteRuleNotMatch = 1012;
inline constexpr ErrCode ErrCodeInvalidResponse = 1013;
inline constexpr ErrCode ErrCodeInternalError = 1014;
inline constexpr ErrCode ErrCodeServiceNotFound = 1015;
inline constexpr ErrCode ErrCodeServerException = 1016;
inline constexpr ErrCode ErrCodeLocationNotFound = 1017;
inline constexpr ErrCode ErrCodeLocationMismatch = 1018;
inline constexpr ErrCode ErrCodeDstMetaMismatch = 1019;
inline constexpr ErrCode ErrCodeMeshConfigNotFound = 1020;
inline constexpr ErrCode ErrCodeConsumerInitCalleeError = 1021;
inline constexpr int ErrCodeCount = 23;
///@}

/// Outcomes of a call to the server, for connection health and statistics.
///@{
inline constexpr ErrCode BaseServerErrCode = 2000;
inline constexpr ErrCode ErrCodeConnectError = 2001;
inline constexpr ErrCode ErrCodeServerError = 2002;
inline constexpr ErrCode ErrorCodeRpcError = 2003;
inline constexpr ErrCode ErrorCodeRpcTimeout = 2004;
inline constexpr ErrCode ErrCodeInvalidServerResponse = 2005;
inline constexpr ErrCode ErrCodeInvalidRequest = 2006;
inline constexpr ErrCode ErrCodeUnauthorized = 2007;
inline constexpr ErrCode ErrCodeRequestLimit = 2008;
inline constexpr ErrCode ErrCodeCmdbNotFound = 2009;
inline constexpr ErrCode ErrCodeUnknownServerError = 2100;
///@}

/// Local failures.
///@{
inline constexpr ErrCode BaseSDKInternalErrCode = 3000;
inline constexpr ErrCode ErrCodeDiskError = 3001;
///@}

/// Server response codes: six digits; the class is code / RetCodeDivFactor.
///@{
inline constexpr std::uint32_t RetCodeDivFactor = 1000;
inline constexpr std::uint32_t SuccessRetCode = 200;
inline constexpr std::uint32_t ServerExceptionRetCode = 500;
///@}

/// The name of a client error code; "ErrCodeUnknown" for any value outside the client table.
CORVANE_EXPORT std::string ErrCodeToString(ErrCode code);

/// Only network failures and server exceptions are worth another attempt.
CORVANE_EXPORT bool Retryable(ErrCode code);

/// The call outcome code for a server response code, by its class.
CORVANE_EXPORT ErrCode ConvertServerErrorToRpcError(std::uint32_t server_code);

class SDKError;
/// How errors are handed around: shared and immutable; nullptr means success.
using SDKErrorPtr = std::shared_ptr<const SDKError>;

/// What an SDKError was caused by: another SDKError, an outside error's text, or nothing.
class CORVANE_EXPORT ErrorCause {
 public:
  ErrorCause() = default;
  /// No cause.
  ErrorCause(std::nullptr_t) {}  // NOLINT: implicit by design
  /// Caused by another error of the library.
  ErrorCause(SDKErrorPtr error) : sdk_error_(std::move(error)) {}  // NOLINT: implicit by design
  /// Caused by an outside error; its text is kept.
  ErrorCause(const Error& error) : text_(error.message()) {}  // NOLINT: implicit by design
  /// Caused by what `text` says.
  static ErrorCause Text(std::string text) {
    ErrorCause cause;
    cause.text_ = std::move(text);
    return cause;
  }

  /// Whether there is a cause.
  bool present() const { return sdk_error_ != nullptr || text_.has_value(); }
  /// The cause's text (the inner error's Error() for an SDKError).
  std::string Message() const;
  /// The inner error, when the cause is one; else nullptr.
  const SDKErrorPtr& sdk_error() const { return sdk_error_; }

 private:
  SDKErrorPtr sdk_error_;
  std::optional<std::string> text_;
};

/// The one error value of the library: a code, a detail text, an optional cause and the
/// server's answer when the failure came from it.
class CORVANE_EXPORT SDKError {
 public:
  /// An error; prefer NewSDKError and its relatives.
  SDKError(ErrCode code, ErrorCause cause, std::string detail, std::uint32_t server_code = 0,
           std::string server_info = {});

  /// "Corvane-<code>(<name>): <detail>[, cause: <cause>]".
  std::string Error() const;
  /// The code, to branch on.
  ErrCode ErrorCode() const { return err_code_; }
  /// The server's response code; 0 when the server did not answer.
  std::uint32_t ServerCode() const { return server_code_; }
  /// The server's response text.
  const std::string& ServerInfo() const { return server_info_; }
  /// What failed, in words.
  const std::string& Detail() const { return err_detail_; }
  /// What caused it.
  const ErrorCause& Cause() const { return cause_; }

 private:
  ErrCode err_code_;
  std::string err_detail_;
  ErrorCause cause_;
  std::uint32_t server_code_;
  std::string server_info_;
};

template <typename... Args>
/// A new error with a formatted detail text.
SDKErrorPtr NewSDKError(ErrCode code, ErrorCause cause, fmt::format_string<Args...> msg, Args&&... args) {
  return std::make_shared<const SDKError>(code, std::move(cause), fmt::format(msg, std::forward<Args>(args)...));
}

template <typename... Args>
/// A new error that also carries the server's response code and text.
SDKErrorPtr NewSDKErrorWithServerInfo(ErrCode code, ErrorCause cause, std::uint32_t server_code,
                                      std::string server_info, fmt::format_string<Args...> msg, Args&&... args) {
  return std::make_shared<const SDKError>(code, std::move(cause), fmt::format(msg, std::forward<Args>(args)...),
                                          server_code, std::move(server_info));
}

/// Class 500 is a server exception; every other class is the user's error.
CORVANE_EXPORT ErrCode ServerCodeToErrCode(std::uint32_t server_code);

template <typename... Args>
/// A new error for a server response code; its client code follows the code's class.
SDKErrorPtr NewServerSDKError(std::uint32_t server_code, std::string server_info, ErrorCause cause,
                              fmt::format_string<Args...> msg, Args&&... args) {
  return std::make_shared<const SDKError>(ServerCodeToErrCode(server_code), std::move(cause),
                                          fmt::format(msg, std::forward<Args>(args)...), server_code,
                                          std::move(server_info));
}

/// 0 for no error, the code of an SDKError; errors of any other kind count as ErrCodeUnknown.
inline ErrCode GetErrorCodeFromError(const SDKErrorPtr& error) { return error ? error->ErrorCode() : ErrCodeSuccess; }
/// An outside error counts as ErrCodeUnknown.
inline ErrCode GetErrorCodeFromError(const Error&) { return ErrCodeUnknown; }

/// A discovery response that failed validation.
struct CORVANE_EXPORT DiscoverError {
  std::int32_t Code = 0;  ///< a call outcome code
  /// The validation failure.
  std::string Message;
  /// "receive <code> from discover, message is <message>".
  std::string Error() const;
};

template <typename T>
/// A value or the error why there is none.
using SDKResult = Result<T, SDKErrorPtr>;
/// Success, or the error why not.
using SDKStatus = Result<void, SDKErrorPtr>;

}  // namespace corvane
