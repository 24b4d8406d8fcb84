/*
 * Checks FormatGoDuration and ParseGoDuration, which turn a signed nanosecond count into unit text
 * and back. Formatting uses one sub-second unit below a second; from a second up it writes hours,
 * minutes and seconds, with the fraction's trailing zeros dropped. Parsing takes an optional sign,
 * then number-unit pairs in any order, fractions, and three spellings of micro. It rejects input
 * with no digits, a missing unit, an unknown unit or a result outside int64, and the error texts
 * are checked word for word. A round-trip test ties the two directions together.
 */
#include "corvane/base/duration_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace corvane {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The int64 extremes. The minimum's magnitude is one more than the maximum, so their texts end in
// 808 and 807.
constexpr auto kMaxNs = std::numeric_limits<std::int64_t>::max();
constexpr auto kMinNs = std::numeric_limits<std::int64_t>::min();

TEST(GoDuration, FormatsShortForm) {
  // Below a second, the largest unit with a nonzero integer part is used, so 1100 ns is 1.1µs.
  // From a second up, zero parts after the leading unit are still written, as in 2m0s.
  const struct {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {seconds(1), "1s"},
      {minutes(2), "2m0s"},
      {minutes(10), "10m0s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(1), "1h0m0s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {seconds(-3), "-3s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(kMaxNs), "2562047h47m16.854775807s"},
      {nanoseconds(kMinNs), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGoDuration(c.in), c.want) << c.in.count();
}

TEST(GoDuration, ParsesAndRejects) {
  const struct {
    const char* in;
    nanoseconds want;
  } good[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.0040s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9223372036854775807ns", nanoseconds(kMaxNs)},
      {"9223372036854775.807us", nanoseconds(kMaxNs)},
      {"-9223372036854775808ns", nanoseconds(kMinNs)},
      {"2562047h47m16.854775807s", nanoseconds(kMaxNs)},
  };
  // got.error() is read only inside the failure message, which gtest evaluates only when the
  // assertion fails.
  for (const auto& c : good) {
    auto got = ParseGoDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }

  // Input with no digits or an out-of-range value gives "invalid duration". A trailing number with
  // no unit gives "missing unit". Text that is not a unit gives "unknown unit", quoted with any
  // leading space. In 9223372036854ms775us808ns each part fits alone, but the sum is one past the
  // int64 maximum.
  const struct {
    const char* in;
    const char* message;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : bad) {
    auto got = ParseGoDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(GoDuration, FormattedTextParsesBack) {
  // The samples include both int64 extremes, so the longest texts must parse back exactly.
  const nanoseconds samples[] = {nanoseconds(0),     nanoseconds(1500),           milliseconds(1500),
                                 minutes(10),        -hours(27) - nanoseconds(3), nanoseconds(kMaxNs),
                                 nanoseconds(kMinNs)};
  for (const nanoseconds d : samples) {
    auto back = ParseGoDuration(FormatGoDuration(d));
    ASSERT_TRUE(back.ok()) << FormatGoDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace corvane
