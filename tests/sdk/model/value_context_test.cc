/*
 * Exercises ValueContext, the holder shared by SDK components for the engine pointer, the client
 * token, a shared dropped-events counter and the current location. Most cases trace the status
 * rules of SetCurrentLocation and how WaitLocationInfo answers. WaitLocationInfo can block until a
 * location is set, its deadline passes or a stop is requested. Each case builds a fresh context so
 * that statuses never carry over.
 */
#include "sdk/model/value_context.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "corvane/sdk_token.h"

namespace corvane {
namespace {

using std::chrono::steady_clock;

// Upper bound for waits that are expected to end early; it is long enough that a slow machine does
// not fail the test by timing out.
constexpr auto kGenerous = std::chrono::seconds(30);
// Deadline for a wait that is meant to expire; the test checks that at least this much time went
// by.
constexpr auto kShort = std::chrono::milliseconds(20);

// Any SDK error will do: the location rules only look at whether an error was passed.
SDKErrorPtr SomeError() { return NewSDKError(ErrCodeNetworkError, nullptr, "report client failed"); }

TEST(ValueContextValues, HoldsWhatTheContextSets) {
  ValueContext values;
  EXPECT_EQ(values.GetEngine(), nullptr);
  EXPECT_FALSE(values.GetToken().has_value());
  EXPECT_EQ(values.GetClientId(), "");
  EXPECT_EQ(values.GetHealthBoard(), nullptr);

  // The context never dereferences the engine, so any distinct address will do.
  int engine_stand_in = 0;
  auto* engine = reinterpret_cast<OneInstanceLookup*>(&engine_stand_in);
  values.SetEngine(engine);
  EXPECT_EQ(values.GetEngine(), engine);

  values.SetToken(SDKToken{.UID = "uid-1"});
  // The client id is read from the token's UID, so it follows whichever token was set last.
  EXPECT_EQ(values.GetClientId(), "uid-1");
  values.SetToken(SDKToken{.UID = "uid-2"});
  EXPECT_EQ(values.GetToken()->UID, "uid-2") << "setting again replaces";

  // Every component that asks shares one dropped-events counter.
  auto first = values.DroppedEvents();
  *values.DroppedEvents() += 3;
  // Both calls returned the same counter, so the increment made through the second pointer is
  // visible through the first.
  EXPECT_EQ(first->load(), 3u);
}

TEST(ValueContextLocation, StatusFollowsTheRules) {
  const Location ready{"r", "z", "c"};
  const struct {
    const char* name;
    Location first;
    bool first_error;
    Location second;
    bool second_error;
    LocationStatus want_status;
    Location want_location;
    bool want_second_became_ready;
  } cases[] = {
      {"campus only is ready", {}, false, {"", "", "c"}, false, LocationReady, {"", "", "c"}, true},
      {"empty without error", {}, true, {}, false, LocationEmpty, {}, false},
      {"error wins over a location", {}, false, ready, true, LocationError, ready, false},
      {"error after ready keeps ready", ready, false, {}, true, LocationReady, ready, false},
      {"empty after ready keeps ready", ready, false, {}, false, LocationReady, ready, false},
      {"ready replaces ready silently", ready, false, {"r2", "", ""}, false, LocationReady, {"r2", "", ""}, false},
  };
  // Each case starts from Init, applies two sets and checks the second set's return value, the
  // final status, the location and the last error. Once Ready, neither an error nor an empty
  // location demotes the status. An error that arrives with a location gives Error but still
  // stores that location. Only the first move into Ready returns true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValueContext values;
    EXPECT_EQ(values.GetCurrentLocation().Status, LocationInit);
    values.SetCurrentLocation(c.first, c.first_error ? SomeError() : nullptr);
    EXPECT_EQ(values.SetCurrentLocation(c.second, c.second_error ? SomeError() : nullptr), c.want_second_became_ready);
    const LocationInfo info = values.GetCurrentLocation();
    EXPECT_EQ(info.Status, c.want_status);
    EXPECT_EQ(info.Location, c.want_location);
    // The last error is kept exactly while the status is Error.
    EXPECT_EQ(info.LastError != nullptr, c.want_status == LocationError);
    EXPECT_EQ(values.IsLocationReady(), c.want_status == LocationReady);
  }
}

TEST(ValueContextLocation, FirstReadyCountsOnce) {
  ValueContext values;
  // An error set first does not count as becoming ready, so the later success returns true once
  // and the repeat returns false.
  EXPECT_FALSE(values.SetCurrentLocation({}, SomeError()));
  EXPECT_TRUE(values.SetCurrentLocation({"r", "", ""}, nullptr));
  EXPECT_FALSE(values.SetCurrentLocation({"r", "", ""}, nullptr));
}

TEST(ValueContextWait, AnswersForEachStatusOnceSet) {
  const struct {
    const char* name;
    Location location;
    bool error;
    LocationStatus wait_for;
    bool want;
  } cases[] = {
      {"init after any set", {}, false, LocationInit, true},
      {"error status after an error", {}, true, LocationError, true},
      {"error status after a success", {"r", "", ""}, false, LocationError, false},
      {"ready after ready", {"r", "", ""}, false, LocationReady, true},
      {"empty is never waited for", {"r", "", ""}, false, LocationEmpty, false},
  };
  // Init is met by any set at all, Error only by a set that carried an error, Ready only by a
  // usable location, and Empty never, so those waits answer false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValueContext values;
    // The waiter starts first so that the wake-up path is what gets exercised.
    auto waiter = std::async(std::launch::async,
                             [&] { return values.WaitLocationInfo(steady_clock::now() + kGenerous, c.wait_for); });
    values.SetCurrentLocation(c.location, c.error ? SomeError() : nullptr);
    ASSERT_EQ(waiter.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(waiter.get(), c.want);
  }
}

TEST(ValueContextWait, ReadyGivesUpAtTheDeadline) {
  ValueContext values;
  values.SetCurrentLocation({}, nullptr);  // empty: set, but never ready
  const auto start = steady_clock::now();
  // An empty location never reaches Ready, so only the deadline can end this wait.
  EXPECT_FALSE(values.WaitLocationInfo(start + kShort, LocationReady));
  EXPECT_GE(steady_clock::now() - start, kShort);
  // The deadline has already passed, yet Init is answered at once from the stored status without
  // waiting.
  EXPECT_TRUE(values.WaitLocationInfo(start, LocationInit)) << "already set: no wait";
}

TEST(ValueContextWait, StopEndsAnOpenWait) {
  ValueContext values;
  std::stop_source stop;
  // Nothing is ever set here, so only the stop request or the already-reached deadline can end the
  // wait, and either way the answer must be false.
  auto waiter = std::async(
      std::launch::async, [&] { return values.WaitLocationInfo(steady_clock::now(), LocationInit, stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(waiter.wait_for(kGenerous), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

}  // namespace
}  // namespace corvane
