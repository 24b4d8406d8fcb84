/*
 * Checks how SDK error codes are named, how error messages are built from formatted arguments and
 * chained causes, and how server response codes map to SDK codes, RPC codes and retry decisions.
 */
#include "corvane/sdk_error.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(SDKError, CodeNames) {
  // In these cases only codes from 1000 to 1021 have names. Code 1022, code 1999, the 2000 range
  // and negative codes all print as ErrCodeUnknown.
  const std::pair<ErrCode, const char*> cases[] = {
      {0, "Success"},
      {1000, "ErrCodeUnknown"},
      {1004, "ErrCodeAPITimeoutError"},
      {1016, "ErrCodeServerException"},
      {1021, "ErrCodeConsumerInitCalleeError"},
      {1022, "ErrCodeUnknown"},
      {1999, "ErrCodeUnknown"},
      {2002, "ErrCodeUnknown"},  // call outcome codes have no names of their own
      {-1, "ErrCodeUnknown"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(ErrCodeToString(code), name) << code;
}

TEST(SDKError, MessagesWithAndWithoutCause) {
  auto timeout = NewSDKError(ErrCodeAPITimeoutError, nullptr, "fail to do {} after retry {} times", "get", 3);
  EXPECT_EQ(timeout->Error(), "Corvane-1004(ErrCodeAPITimeoutError): fail to do get after retry 3 times");
  // A cause that is itself an SDK error is appended after ", cause: " with its own full
  // code-and-name prefix, so the chain reads outermost first.
  auto wrapped = NewSDKError(ErrCodeAPIInvalidConfig, timeout, "fail to init");
  EXPECT_EQ(wrapped->Error(),
            "Corvane-1002(ErrCodeAPIInvalidConfig): fail to init, cause: "
            "Corvane-1004(ErrCodeAPITimeoutError): fail to do get after retry 3 times");
  // A plain error as cause adds only its message. The disk error code lies outside the named
  // range, so it shows as 3001 with the unknown name.
  auto outside = NewSDKError(ErrCodeDiskError, Error("permission denied"), "unable to create dir {}", "/x");
  EXPECT_EQ(outside->Error(), "Corvane-3001(ErrCodeUnknown): unable to create dir /x, cause: permission denied");
  // With no format arguments the text is kept as written, so a lone percent sign comes through
  // unchanged.
  EXPECT_EQ(NewSDKError(ErrCodeUnknown, nullptr, "100% literal")->Error(),
            "Corvane-1000(ErrCodeUnknown): 100% literal");
}

TEST(SDKError, ServerCodesAndRetries) {
  EXPECT_EQ(NewServerSDKError(500000, "ExecuteException", nullptr, "x")->ErrorCode(), ErrCodeServerException);
  EXPECT_EQ(NewServerSDKError(400201, "bad", nullptr, "x")->ErrorCode(), ErrCodeServerUserError);
  // Code 200000 is still classed as a user error, not as success, while the server code and server
  // info are kept exactly as given.
  auto ok_class = NewServerSDKError(200000, "ok", nullptr, "server error from {}: {}", "1.2.3.4:8091", "ok");
  EXPECT_EQ(ok_class->ErrorCode(), ErrCodeServerUserError);
  EXPECT_EQ(ok_class->ServerCode(), 200000u);
  EXPECT_EQ(ok_class->ServerInfo(), "ok");

  const std::pair<std::uint32_t, ErrCode> rpc[] = {{200000, 0},    {400202, 2006}, {401000, 2007}, {403001, 2008},
                                                   {404000, 2009}, {500000, 2002}, {302000, 2100}};
  for (const auto& [server, expected] : rpc) EXPECT_EQ(ConvertServerErrorToRpcError(server), expected) << server;

  // Walks every named code and expects only the network error and the server exception to be
  // retryable.
  for (ErrCode code = 1000; code <= 1021; ++code) {
    EXPECT_EQ(Retryable(code), code == ErrCodeNetworkError || code == ErrCodeServerException) << code;
  }
  // GetErrorCodeFromError accepts any error: a null one yields 0, and one that is not an SDK error
  // yields ErrCodeUnknown.
  EXPECT_EQ(GetErrorCodeFromError(SDKErrorPtr()), 0);
  EXPECT_EQ(GetErrorCodeFromError(NewSDKError(ErrCodeAPITimeoutError, nullptr, "t")), ErrCodeAPITimeoutError);
  EXPECT_EQ(GetErrorCodeFromError(Error("plain")), ErrCodeUnknown);
  EXPECT_EQ((DiscoverError{2005, "bad revision"}.Error()), "receive 2005 from discover, message is bad revision");
}

}  // namespace
}  // namespace corvane
