/*
 * Makes sure the local registry holds every kind of data that a request's trigger flags ask for.
 * PiecesOf turns each non-null slot into one Piece. Each round, CollectNotifyContexts copies
 * initialized values into the slots and clears their flags, and it starts loads for the rest.
 * WaitWithTimeout then waits on those loads under one shared deadline. SyncGetResources repeats
 * these rounds until nothing is left to wait for, a notifier reports an error, stop is requested
 * or the retries run out. After that, TryGetFromCache tries once more, counting data loaded from
 * the backup files.
 */
#include "sdk/flow/data/sync_resources.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <vector>

#include "corvane/base/aggregate_error.h"
#include "corvane/base/duration_text.h"
#include "corvane/log.h"
#include "sdk/flow/data/retry_sync_call.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// The notifier of one load started in this round, with the key that names it in logs and in the
// failure text.
struct SingleNotifyContext {
  ContextKey Name;
  std::shared_ptr<corvane::Notifier> Notifier;
};

// The contexts one attempt waits for, and which of them have been notified.
struct CombineNotifyContext {
  ServiceKey SvcKey;
  std::vector<SingleNotifyContext> Notifiers;
  // Holds views of the kOperation constants, which have static storage, so the views never dangle.
  std::set<std::string_view> DoneContextKeys;
  // The number of notifiers not yet notified. It starts at Notifiers.size() and only counts down.
  int WaitCount = 0;
};

// Short form of FormatGoDuration, used in log lines and in the final error text.
std::string Text(std::chrono::nanoseconds d) { return FormatGoDuration(d); }

// One kind of data: how to read it, how to load it, and where it goes. Plain
// data, so the pieces of a warm call cost no allocation.
enum class PieceKind { kDstInstances, kSrcRoute, kDstRoute, kDstRateLimit, kServices };

struct Piece {
  PieceKind Kind;
  // Points to the NotifyTrigger member that requests this piece. It is cleared once the piece's
  // data has been written to its slot, and later rounds skip the piece from then on.
  bool NotifyTrigger::*Flag;
  std::string_view Operation;
  bool ReloadCacheLoaded;  // instances and routes are fetched again while they only come from the backup
  const ServiceKey* Key;   // in the slots, which outlive the pieces
};

// A fixed array with no heap use. begin/end cover only the first Count items, so a range-for
// visits just the pieces that were added.
struct Pieces {
  std::array<Piece, 5> Items;
  std::size_t Count = 0;
  Piece* begin() { return Items.data(); }
  Piece* end() { return Items.data() + Count; }
};

// Adds pieces in a fixed order: instances, source route, destination route, rate limit, services.
// There are five possible slots and five array entries, so Count never overflows. Only the source
// route is keyed by SrcService; every other piece is keyed by DstService.
Pieces PiecesOf(const ResourceSlots& slots) {
  Pieces pieces;
  const auto add = [&pieces](const void* slot, Piece piece) {
    if (slot != nullptr) pieces.Items[pieces.Count++] = piece;
  };
  add(slots.DstInstances, Piece{PieceKind::kDstInstances, &NotifyTrigger::EnableDstInstances, kOperationDstInstances,
                                true, &slots.DstService});
  add(slots.SrcRoute,
      Piece{PieceKind::kSrcRoute, &NotifyTrigger::EnableSrcRoute, kOperationSrcRoute, true, &slots.SrcService});
  add(slots.DstRoute,
      Piece{PieceKind::kDstRoute, &NotifyTrigger::EnableDstRoute, kOperationDstRoute, true, &slots.DstService});
  add(slots.DstRateLimit, Piece{PieceKind::kDstRateLimit, &NotifyTrigger::EnableDstRateLimit, kOperationDstRateLimit,
                                false, &slots.DstService});
  add(slots.Services,
      Piece{PieceKind::kServices, &NotifyTrigger::EnableServices, kOperationDstServices, false, &slots.DstService});
  return pieces;
}

// include_cache is false in the normal rounds and true in the cache fallback. Source and
// destination routes share one getter and differ only in the key.
std::shared_ptr<const RegistryValue> Read(LocalRegistry& registry, const Piece& piece, bool include_cache) {
  switch (piece.Kind) {
    case PieceKind::kDstInstances:
      return registry.GetInstances(*piece.Key, include_cache, false);
    case PieceKind::kSrcRoute:
    case PieceKind::kDstRoute:
      return registry.GetServiceRouteRule(*piece.Key, include_cache);
    case PieceKind::kDstRateLimit:
      return registry.GetServiceRateLimitRule(*piece.Key, include_cache);
    case PieceKind::kServices:
      return registry.GetServicesByMeta(*piece.Key, include_cache);
  }
  // Reached only if Kind holds none of the listed enumerators.
  return nullptr;
}

SDKResult<std::shared_ptr<Notifier>> Load(LocalRegistry& registry, const Piece& piece) {
  switch (piece.Kind) {
    case PieceKind::kDstInstances:
      return registry.LoadInstances(*piece.Key);
    case PieceKind::kSrcRoute:
    case PieceKind::kDstRoute:
      return registry.LoadServiceRouteRule(*piece.Key);
    case PieceKind::kDstRateLimit:
      return registry.LoadServiceRateLimitRule(*piece.Key);
    case PieceKind::kServices:
      return registry.LoadServices(*piece.Key);
  }
  return std::shared_ptr<Notifier>();
}

// The static_pointer_cast does no check, so it relies on Kind matching the getter that Read used.
// The slot is never null, because PiecesOf builds pieces only for non-null slots.
void Give(const ResourceSlots& slots, const Piece& piece, std::shared_ptr<const RegistryValue> value) {
  switch (piece.Kind) {
    case PieceKind::kDstInstances:
      *slots.DstInstances = std::static_pointer_cast<const ServiceInstances>(std::move(value));
      return;
    case PieceKind::kSrcRoute:
      *slots.SrcRoute = std::static_pointer_cast<const ServiceRule>(std::move(value));
      return;
    case PieceKind::kDstRoute:
      *slots.DstRoute = std::static_pointer_cast<const ServiceRule>(std::move(value));
      return;
    case PieceKind::kDstRateLimit:
      *slots.DstRateLimit = std::static_pointer_cast<const ServiceRule>(std::move(value));
      return;
    case PieceKind::kServices:
      *slots.Services = std::static_pointer_cast<const ServicesValue>(std::move(value));
      return;
  }
}

// Takes what is there; starts loads for what is missing and returns their contexts.
SDKResult<CombineNotifyContext> CollectNotifyContexts(LocalRegistry& registry, Pieces& pieces,
                                                      const ResourceSlots& slots) {
  // The combined context is labelled with DstService, even when it includes a load for the source
  // route.
  CombineNotifyContext combined{slots.DstService, {}, {}, 0};
  for (Piece& piece : pieces) {
    // Skips pieces that were never requested and pieces already filled in an earlier round.
    if (!(slots.Trigger->*piece.Flag)) continue;
    auto value = Read(registry, piece, false);
    const bool initialized = value && value->IsInitialized();
    if (initialized) {
      Give(slots, piece, value);
      slots.Trigger->*piece.Flag = false;
    }
    // A value that came only from the backup cache is still handed out, but instances and routes
    // get a fresh load too. The flag is already cleared, so the next round does not wait for that
    // load again. Example: cached instances go to the slot, a load starts, and one round later the
    // piece is skipped.
    if (initialized && !(piece.ReloadCacheLoaded && value->IsCacheLoaded())) continue;
    auto notifier = Load(registry, piece);
    // A failed load ends the collection at once. Notifiers gathered so far are dropped without
    // being waited on.
    if (!notifier.ok()) return Fail(notifier.error());
    const ContextKey name{*piece.Key, piece.Operation};
    if (piece.Operation == kOperationDstServices) {
      log::Base()->Debugf("services value not initialized, scheduled context {}", name);
    } else {
      log::Base()->Debugf("value not initialized, scheduled context {}", name);
    }
    combined.Notifiers.push_back(SingleNotifyContext{name, std::move(notifier).value()});
  }
  // Set only after the loop, so it always equals the number of loads started in this round.
  combined.WaitCount = static_cast<int>(combined.Notifiers.size());
  return combined;
}

// Every context gets the full time-out from the same start, as parallel waits would; true when some was late.
bool WaitWithTimeout(CombineNotifyContext& combined, std::chrono::nanoseconds timeout, std::stop_token stop) {
  // Nothing was started, so nothing can be late.
  if (combined.WaitCount == 0) return false;
  log::Base()->Debugf("notifiers of {} start to wait, rest {}", combined.SvcKey, combined.WaitCount);
  // One deadline bounds the whole wait at timeout, not timeout times the count. Example: with a 1s
  // timeout, if the first notifier takes 0.8s, the others get the remaining 0.2s.
  const auto deadline = Clock::now() + timeout;
  for (const SingleNotifyContext& context : combined.Notifiers) {
    if (combined.DoneContextKeys.contains(context.Name.Operation)) continue;
    // A false result, whether late or stopped, leaves the context counted as pending.
    if (!context.Notifier->WaitUntil(deadline, stop)) continue;
    combined.DoneContextKeys.insert(context.Name.Operation);
    --combined.WaitCount;
    log::Base()->Debugf("notifier {} of {} has been notified, rest {}", context.Name, combined.SvcKey,
                        combined.WaitCount);
  }
  return combined.WaitCount > 0;
}

// Fills what is still missing from data that may come from the backup files; true when nothing is missing.
SDKResult<bool> TryGetFromCache(LocalRegistry& registry, Pieces& pieces, const ResourceSlots& slots) {
  // Load runs again before each read, and a load error is returned as a failure, not counted as
  // missing.
  bool missing = false;
  for (Piece& piece : pieces) {
    if (!(slots.Trigger->*piece.Flag)) continue;
    if (auto loaded = Load(registry, piece); !loaded.ok()) return Fail(loaded.error());
    // include_cache true lets data that came only from the backup files count as present.
    auto value = Read(registry, piece, true);
    if (value && value->IsInitialized()) {
      Give(slots, piece, value);
      slots.Trigger->*piece.Flag = false;
    } else {
      missing = true;
    }
  }
  return !missing;
}

}  // namespace

std::string ContextKey::String() const {
  // The doubled braces are fmt escapes for literal braces, giving "{ServiceKey: ..., Operation:
  // ...}".
  return fmt::format("{{ServiceKey: {}, Operation: {}}}", ServiceKey, Operation);
}

// Fills only the instance and route slots, so rate limits and services are never requested through
// this. The slots point into request, which must outlive their use.
ResourceSlots ResourceSlots::Of(CommonInstancesRequest& request) {
  ResourceSlots slots;
  slots.DstService = request.DstService;
  slots.SrcService = request.SrcService;
  slots.Trigger = &request.Trigger;
  slots.Param = &request.ControlParam;
  slots.DstInstances = &request.DstInstances;
  slots.SrcRoute = &request.RouteInfo.SourceRouteRule;
  slots.DstRoute = &request.RouteInfo.DestRouteRule;
  return slots;
}

SDKStatus SyncGetResources(LocalRegistry& registry, ResourceSlots slots, std::stop_token stop) {
  const ControlParam& param = *slots.Param;
  Pieces pieces = PiecesOf(slots);
  // Starting at -1 allows MaxRetry + 1 rounds. Example: with MaxRetry 2, rounds run at -1, 0 and
  // 1, and retry_times ends at 2.
  int retry_times = -1;
  std::chrono::nanoseconds consumed{0};
  std::chrono::nanoseconds slept{0};
  ErrorCause last_error;
  // The stop token is checked before each round, so a stop request ends retries between rounds as
  // well as inside waits.
  while (retry_times < param.MaxRetry && !stop.stop_requested()) {
    const auto start = Clock::now();
    auto combined = CollectNotifyContexts(registry, pieces, slots);
    // A load error ends the loop, but the cache fallback below still runs, with this error kept as
    // the cause.
    if (!combined.ok()) {
      last_error = combined.error();
      break;
    }
    // Success exits here. When the loads of a round have finished, the next round finds the values
    // initialized, hands them out, clears their flags and starts nothing.
    if (combined->Notifiers.empty()) return {};
    const bool timed_out = WaitWithTimeout(*combined, param.Timeout, stop);
    const auto spent = Clock::now() - start;
    consumed += spent;
    ++retry_times;
    std::vector<std::string> failures;
    // Checks every notifier of the round, including ones still pending after the deadline.
    for (const SingleNotifyContext& context : combined->Notifiers) {
      if (auto error = context.Notifier->GetError()) {
        failures.push_back(fmt::format("SDKError for {}, detail is {}", context.Name, error->Error()));
      }
    }
    // Any load error ends retrying; the joined texts become the cause of the final error.
    if (!failures.empty()) {
      last_error = ErrorCause::Text(FormatAggregatedError(failures));
      break;
    }
    if (timed_out) {
      detail::SleepUnlessStopped(param.RetryInterval, stop);
      // Adds the full interval even when a stop request cut the sleep short.
      slept += param.RetryInterval;
    } else {
      // Every notifier fired, so the loop runs again at once, without sleeping, to pick up the
      // loaded values.
      log::Base()->Debugf(
          "requests for instances and rules finished, serviceKey: {}, time consume is {}, retryTimes: {}",
          slots.DstService, Text(spent), retry_times);
    }
  }
  // Runs after every way out of the loop: retries spent, stop requested, load error or notifier
  // failure.
  auto cached = TryGetFromCache(registry, pieces, slots);
  if (cached.ok() && *cached) {
    log::Base()->Warnf("retryTimes {} equals maxRetryTimes {}, get {} from cache", retry_times, param.MaxRetry,
                       slots.DstService);
    // The cache fills every gap, so the call succeeds even after a failed round.
    return {};
  }
  // A cache error is only logged; the returned error carries last_error as its cause, not the
  // cache error.
  if (!cached.ok()) {
    log::Base()->Warnf("retryTimes {} equals maxRetryTimes {}, get {} from cache fail {}", retry_times, param.MaxRetry,
                       slots.DstService, cached.error()->Error());
  }
  log::Base()->Errorf(
      "fail to get resource of {} for timeout, retryTimes: {}, total consumed time: {}, total sleep time: {}",
      slots.DstService, retry_times, Text(consumed), Text(slept));
  // Every failure path ends with ErrCodeAPITimeoutError, whatever the underlying cause.
  auto error = NewSDKError(ErrCodeAPITimeoutError, last_error,
                           "retry times exceed {} in SyncGetResources, serviceKey: {}, timeout is {}", retry_times,
                           slots.DstService, Text(param.Timeout));
  log::Base()->Errorf("{}", error->Detail());
  return Fail(error);
}

}  // namespace corvane
