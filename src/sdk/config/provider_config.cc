/*
 * Defaults and checks the provider part of the settings: rate limiting (enable flag, window size,
 * purge interval, limiter namespace and service, plugin table) and the minimum register interval.
 * Init resets the part and rebuilds the rate-limit plugin table. SetDefault fills unset fields,
 * and Check collects the rate-limit and interval failures together.
 */
#include "corvane/config/provider_config.h"

#include <chrono>

namespace corvane {
namespace {

constexpr int kDefaultMaxWindowSize = 20000;
constexpr Duration kDefaultPurgeInterval = std::chrono::seconds(60);
const char* const kDefaultLimiterNamespace = "Corvane";
const char* const kDefaultLimiterService = "corvane.limiter";
constexpr Duration kDefaultMinRegisterInterval = std::chrono::seconds(30);

}  // namespace

void RateLimitConfigImpl::Init() {
  *this = RateLimitConfigImpl();
  plugin_.Init();
}

void RateLimitConfigImpl::SetDefault() {
  enable_.SetDefault(true);
  FillIfZero(max_window_size_, kDefaultMaxWindowSize);
  FillIfZero(purge_interval_, kDefaultPurgeInterval);
  FillIfZero(limiter_namespace_, std::string(kDefaultLimiterNamespace));
  FillIfZero(limiter_service_, std::string(kDefaultLimiterService));
  plugin_.SetDefault();
}

Status RateLimitConfigImpl::Verify() const {
  // SetDefault always sets the flag, so this fails only when Verify runs before defaulting.
  if (!enable_.IsSet()) return Fail("provider.rateLimit.enable must not be nil");
  return plugin_.Verify();
}

void ProviderConfigImpl::Init() {
  *this = ProviderConfigImpl();
  rate_limit_.Init();
}

void ProviderConfigImpl::SetDefault() {
  rate_limit_.SetDefault();
  FillIfZero(min_register_interval_, kDefaultMinRegisterInterval);
}

VerifyErrors ProviderConfigImpl::Check() const {
  VerifyErrors errs;
  errs.Add(rate_limit_.Verify());
  // Zero or a negative interval fails; SetDefault would have replaced zero with 30 s.
  if (min_register_interval_ <= Duration::zero()) errs.Add("minRegisterInterval should be greater than zero");
  return errs;
}

}  // namespace corvane
