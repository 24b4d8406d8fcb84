// Settings of the "corvane" configuration connector, under
// config.configConnector.plugin.corvane: the gRPC settings both connectors share.
#pragma once

#include "sdk/plugins/common/network_config.h"

namespace corvane::configconnector {

using plugincommon::DefaultMaxCallRecvMsgSize;
using plugincommon::MaxMaxCallRecvMsgSize;
using CorvaneConnectorConfig = plugincommon::NetworkConfig;

}  // namespace corvane::configconnector
