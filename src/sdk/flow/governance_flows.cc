#include "sdk/flow/governance_flows.h"

namespace corvane {

SDKStatus RateLimitAssistant::Init(const Configuration& /*config*/, Supplier& /*plugins*/) { return {}; }

}  // namespace corvane
