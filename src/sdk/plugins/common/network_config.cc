/*
 * Fills in the default receive limit, checks the limit's range, then hands validation on to the
 * TLS settings.
 */
#include "sdk/plugins/common/network_config.h"

namespace corvane::plugincommon {

void NetworkConfig::SetDefault() {
  if (MaxCallRecvMsgSize <= 0) MaxCallRecvMsgSize = DefaultMaxCallRecvMsgSize;
}

Status NetworkConfig::Verify() const {
  if (MaxCallRecvMsgSize <= 0 || MaxCallRecvMsgSize > MaxMaxCallRecvMsgSize) {
    return Fail("grpc.maxCallRecvMsgSize must be int (0, 524288000]");
  }
  return Security.Verify();
}

}  // namespace corvane::plugincommon
