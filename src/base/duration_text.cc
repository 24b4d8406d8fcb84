#include "corvane/base/duration_text.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

namespace corvane {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;

// 2^63: the magnitude of the most negative duration; anything above it cannot be represented.
constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;

// The text is filled from the back, as in the reference formatter, so the
// fraction is trimmed while it is written.
class BackBuffer {
 public:
  void Put(char c) { buf_[--pos_] = c; }
  void Put(std::string_view s) {
    for (auto it = s.rbegin(); it != s.rend(); ++it) Put(*it);
  }
  // Writes the low `prec` decimal digits of v as a fraction without trailing
  // zeros (nothing when they are all zero) and returns the remaining integer part.
  std::uint64_t PutFraction(std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) Put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) Put('.');
    return v;
  }
  void PutInt(std::uint64_t v) {
    do {
      Put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  std::string Take() const { return std::string(buf_.data() + pos_, buf_.size() - pos_); }

 private:
  std::array<char, 40> buf_{};
  std::size_t pos_ = buf_.size();
};

// Quotes the input the way the messages of the duration parser do: non-ASCII
// and control bytes become \xNN so that the error text stays printable.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::optional<std::uint64_t> UnitNanos(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes [0-9]*; fails when the value leaves the representable range.
std::optional<std::uint64_t> LeadingInt(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kMagnitudeLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMagnitudeLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes the digits after a decimal point. Digits beyond what fits are
// ignored rather than rejected: they are below nanosecond precision anyway.
std::uint64_t LeadingFraction(std::string_view& s, double& scale) {
  std::uint64_t x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kMagnitudeLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMagnitudeLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  return x;
}

}  // namespace

std::string FormatGoDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  const bool neg = count < 0;
  // Unsigned negation keeps the most negative value representable.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (neg) u = ~u + 1;

  if (u == 0) return "0s";

  BackBuffer buf;
  if (u < kSecond) {
    // Below one second the largest fitting sub-second unit is used, so that
    // small values stay short ("1.5µs" rather than "0.0000015s").
    buf.Put('s');
    int prec = 0;
    if (u < kMicrosecond) {
      buf.Put('n');
    } else if (u < kMillisecond) {
      prec = 3;
      buf.Put("\u00b5");
    } else {
      prec = 6;
      buf.Put('m');
    }
    u = buf.PutFraction(u, prec);
    buf.PutInt(u);
  } else {
    buf.Put('s');
    u = buf.PutFraction(u, 9);
    buf.PutInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf.Put('m');
      buf.PutInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf.Put('h');
        buf.PutInt(u);
      }
    }
  }
  if (neg) buf.Put('-');
  return buf.Take();
}

Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text) {
  const std::string_view orig = text;
  const auto invalid = [orig] { return Fail("time: invalid duration " + Quote(orig)); };

  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one number allowed without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || IsDigit(s.front()))) return invalid();

    const std::size_t before_int = s.size();
    const auto whole = LeadingInt(s);
    if (!whole) return invalid();
    std::uint64_t v = *whole;
    const bool pre = before_int != s.size();

    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      const std::size_t before_frac = s.size();
      frac = LeadingFraction(s, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return invalid();  // a point without digits, like ".s"

    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + Quote(orig));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const auto unit = UnitNanos(unit_text);
    if (!unit) return Fail("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));

    if (v > kMagnitudeLimit / *unit) return invalid();
    v *= *unit;
    if (frac > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kMagnitudeLimit) return invalid();
    }
    total += v;
    if (total > kMagnitudeLimit) return invalid();
  }

  if (neg) {
    if (total == kMagnitudeLimit) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<std::int64_t>(total));
  }
  if (total > kMagnitudeLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace corvane
