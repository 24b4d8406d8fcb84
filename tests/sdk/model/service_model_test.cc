/*
 * Checks the text forms that logs use for service keys, event keys, instance keys, locations and
 * event types. It also checks that equal keys collapse in hash sets, and the order in which
 * SDKToken::InitUID picks a client identity.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <unordered_set>

#include "corvane/location.h"
#include "corvane/sdk_token.h"
#include "corvane/service_key.h"

namespace corvane {
namespace {

TEST(ServiceModelText, KeysAndLocationPrintInTheirLogForms) {
  const ServiceKey svc{"Production", "orders"};
  EXPECT_EQ(svc.String(), R"({namespace: "Production", service: "orders"})");
  // The fmt formatter must produce exactly String(), so log lines and direct calls agree.
  EXPECT_EQ(fmt::format("{}", svc), svc.String());

  EXPECT_EQ(fmt::format("{}", ServiceEventKey{svc, EventRouting}),
            R"({namespace: "Production", service: "orders", event: routing})");
  EXPECT_EQ(fmt::format("{}", InstanceKey{svc, "10.0.0.1", 8080}),
            R"({service: {namespace: "Production", service: "orders"}, host: 10.0.0.1, port: 8080})");

  EXPECT_EQ(fmt::format("{}", Location{"south", "sz", "sz-1"}), "{region: south, zone: sz, campus: sz-1}");
  // Empty fields still print their labels, leaving nothing between each colon and the following
  // comma.
  EXPECT_EQ(Location{}.String(), "{region: , zone: , campus: }");
  EXPECT_TRUE(Location{}.IsEmpty());
  // Any one non-empty field, here the campus alone, is enough to make a location non-empty.
  EXPECT_FALSE((Location{"", "", "c"}.IsEmpty()));
}

TEST(ServiceModelText, EventTypesPrintThroughTheTable) {
  const struct {
    std::uint32_t value;
    const char* text;
  } cases[] = {
      {8193, "instance"}, {8194, "routing"},         {8195, "rate_limiting"}, {8196, "unknown"},
      {8197, "services"}, {8198, "circuit_breaker"}, {8199, "fault_detect"},  {0, "unknown"},
  };
  // Values missing from the event table fall back to "unknown". This covers 8196, which sits
  // between known values, and 0.
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", static_cast<EventType>(c.value)), c.text) << c.value;
  }
}

TEST(ServiceModelKeys, EqualKeysHashAlike) {
  std::unordered_set<ServiceEventKey> keys;
  keys.insert({{"ns", "svc"}, EventInstances});
  keys.insert({{"ns", "svc"}, EventInstances});
  keys.insert({{"ns", "svc"}, EventRouting});
  // Swapping namespace and service gives a different key, so three keys remain: only the exact
  // duplicate of the first insert collapses.
  keys.insert({{"svc", "ns"}, EventInstances});
  EXPECT_EQ(keys.size(), 3u);

  // The port takes part in both equality and hashing: the two port-1 keys merge, while port 2
  // stays separate.
  std::unordered_set<InstanceKey> instances{{{"ns", "svc"}, "h", 1}, {{"ns", "svc"}, "h", 1}, {{"ns", "svc"}, "h", 2}};
  EXPECT_EQ(instances.size(), 2u);
}

TEST(SDKTokenInitUID, PrefersTheMostStableIdentity) {
  const struct {
    SDKToken token;
    const char* want;
  } cases[] = {
      {{.IP = "10.0.0.1", .PID = 42, .PodName = "pod-1", .HostName = "h"}, "pod-1"},
      {{.IP = "10.0.0.1", .PID = 42, .HostName = "h"}, "h-42"},
      {{.IP = "10.0.0.1", .PID = 42}, "10.0.0.1-42"},
      {{.PID = -7, .HostName = "h"}, "h--7"},
  };
  // The pod name wins when it is set. Otherwise host name and PID are joined by a dash, and
  // failing that, IP and PID. The PID keeps its sign, so a negative one yields a double dash.
  for (auto c : cases) {
    c.token.InitUID();
    EXPECT_EQ(c.token.UID, c.want);
  }
}

TEST(SDKTokenInitUID, FallsBackToAnUpperCaseRandomUUID) {
  // With no pod, host or IP set, InitUID has nothing stable to use and falls back to a random
  // UUID, so two tokens must end up with different ones.
  SDKToken first{.PID = 42};
  SDKToken second{.PID = 42};
  first.InitUID();
  second.InitUID();
  // Version 4 layout in upper-case hex: the version digit is 4 and the variant digit is one of 8,
  // 9, A or B.
  const std::regex uuid_v4("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(first.UID, uuid_v4)) << first.UID;
  EXPECT_TRUE(std::regex_match(second.UID, uuid_v4)) << second.UID;
  EXPECT_NE(first.UID, second.UID);
}

}  // namespace
}  // namespace corvane
