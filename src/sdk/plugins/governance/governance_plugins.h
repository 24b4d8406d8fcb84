// The service-governance implementations every client context creates.
//
// They join the context's life cycle and nothing more: routers hand their
// input through unchanged, the others hold no state. Callers that need real
// routing, breaking, probing, weighting or limiting replace them by name.
#pragma once

namespace corvane::governance {

// Registers "canaryRouter", "dstMetaRouter", "filterOnlyRouter",
// "nearbyBasedRouter", "ruleBasedRouter", "setDivisionRouter",
// "zeroProtectRouter", "composite", "http", "tcp", "udp",
// "rateDelayAdjuster", "reject" and "unirate", once per process.
void RegisterGovernancePlugins();

}  // namespace corvane::governance
