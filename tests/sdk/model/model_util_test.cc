/*
 * Pins down three small model helpers: the string hashes against fixed expected values, interface
 * address lookup by name, and the process clock measured against the system clock. The tests share
 * no state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sdk/model/clock.h"
#include "sdk/model/hash.h"
#include "sdk/model/net_util.h"

namespace corvane::model {
namespace {

TEST(ModelHash, MatchesPublishedCheckValues) {
  EXPECT_EQ(HashStr(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(HashStr("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(HashStr("foobar"), 0x85944171f73967e8ULL);
  // The explicit length of 2 keeps the zero byte inside the view, so the hash must read past an
  // embedded NUL. The next line shows the result differs from hashing the lone first byte.
  EXPECT_EQ(HashStr(std::string_view("\xff\x00", 2)), HashStr(std::string_view("\xff\x00", 2)));
  EXPECT_NE(HashStr(std::string_view("\xff\x00", 2)), HashStr("\xff"));
  EXPECT_EQ(HashStrFnv1("foobar"), 0x340d8765a4dda9c2ULL);

  EXPECT_EQ(GetCrc64Hash(""), 0u);
  EXPECT_EQ(GetCrc64Hash("123456789"), 0x995dc9bbdf1939faULL);
}

TEST(ModelGetIP, ReadsTheNamedInterface) {
  auto lo = GetIP("lo");
  ASSERT_TRUE(lo.ok()) << lo.error().message();
  EXPECT_TRUE(*lo == "127.0.0.1" || *lo == "::1") << *lo;

  // An unknown interface name and an empty name both end in the same error text.
  for (const char* name : {"no-such-if0", ""}) {
    auto missing = GetIP(name);
    ASSERT_FALSE(missing.ok()) << name;
    EXPECT_EQ(missing.error().message(), "net interfaces is empty");
  }
}

TEST(ProcessClock, AdvancesAndTracksTheSystemClock) {
  const auto first = clock::Now();
  const auto system = std::chrono::system_clock::now();
  EXPECT_LE(first, system);
  EXPECT_LT(system - first, std::chrono::seconds(5));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls until the process clock moves on, bounded by a 30 second deadline, so a clock that never
  // advances fails the check below instead of hanging the run.
  while (clock::Now() == first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(clock::Now(), first);

  const auto millis = clock::CurrentMillis();
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // CurrentMillis is read before the system clock, so it may equal the later reading but not
  // exceed it, and it must lie within the 5000 ms before it.
  EXPECT_LE(millis, now_ms);
  EXPECT_GT(millis, now_ms - 5000);
}

}  // namespace
}  // namespace corvane::model
