// Long polling: how subscribed files learn of new releases.
//
// One task per file flow (its rounds run one at a time on the process's
// executor) sends the whole watch list (every subscribed file with the highest
// version announced for it) to the connector's WatchConfigFiles.
// The centre holds that call open until a file changes or its own wait (30 s
// or more) ends; a named file's repository then pulls the new release. The
// task is a member of ConfigFileFlow (see config_file_flow.h); this header
// holds what the task needs from the outside.
//
// Waiting. A connector that overrides WatchConfigFilesAsync (config_connector.h) holds
// the watch without a thread; the answer brings the task back. Otherwise the
// round waits in the blocking WatchConfigFiles on an executor worker.
//
// Stopping. A call held by the centre would keep the flow's Destroy waiting
// for the rest of the hold. A connector that can do better implements
// CancelWatches (config_connector.h), and Destroy asks it to end the call
// at once (a gRPC connector cancels the call's client context):
//
//   class MyConnector final : public PluginBase, public ConfigConnector {  // overrides CancelWatches
//     void CancelWatches() override;   // ends held calls now and later ones at once
//   };
//
// A connector without it still stops cleanly, only later: Destroy waits for
// the held call to come back, and the task then ends without handling it.
#pragma once

#include "sdk/contracts/configconnector/config_connector.h"
