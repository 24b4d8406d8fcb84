/*
 * Turns library fetch failures and write outcomes into words an operator can act on. A failure
 * with a server code is judged by its class (code / 1000). A failure without one is judged by its
 * error code and by the innermost part of its cause text. If neither gives a reason, the failure's
 * own text is used.
 */
#include "agent/subscribe/failure_cause.h"

#include <fmt/format.h>

#include <string_view>

namespace corvane::agent::subscribe {
namespace {

constexpr std::uint32_t kClassUnauthorized = 401;
constexpr std::uint32_t kClassForbidden = 403;
constexpr std::uint32_t kClassNotFound = 404;
constexpr std::uint32_t kClassServerError = 500;
constexpr std::uint32_t kNotFoundResource = 400202;

// The dial's own words: the connection layer wraps them in "..., because <why>".
std::string_view Innermost(std::string_view cause) {
  constexpr std::string_view kBecause = "because ";
  // rfind takes the last "because ", so nested wrappings give the innermost part: "fail to connect
  // to x, because dial y: Connection refused" gives "dial y: Connection refused".
  if (const auto at = cause.rfind(kBecause); at != std::string_view::npos) cause.remove_prefix(at + kBecause.size());
  return cause;
}

bool SaysDeadline(std::string_view text) {
  // A deadline can show only in the cause text, spelled in any of these ways.
  return text.find("DeadlineExceeded") != std::string_view::npos ||
         text.find("DEADLINE_EXCEEDED") != std::string_view::npos ||
         text.find("Deadline Exceeded") != std::string_view::npos || text.find("(time-out)") != std::string_view::npos;
}

}  // namespace

std::string ShortCause(std::string_view text) { return std::string(Innermost(text)); }

std::string DescribeFetchFailure(const FetchFailure& failure) {
  // A failure that never failed means the centre simply sent nothing.
  if (!failure.Failed()) return "no release received";
  if (const std::uint32_t code = failure.ServerCode; code != 0) {
    // Codes are grouped by their leading digits: 401000 / 1000 = 401 gives unauthorized.
    switch (code / 1000) {
      case kClassUnauthorized:
        return fmt::format("unauthorized ({}): the centre refuses the token", code);
      case kClassForbidden:
        return fmt::format("refused by the centre's policy ({})", code);
      case kClassNotFound:
        return fmt::format("not found on the centre ({})", code);
      case kClassServerError:
        return fmt::format("the centre failed ({}): {}", code, failure.Cause);
      default:
        // 400202 falls in class 400, which has no case, so it is matched on its own.
        if (code == kNotFoundResource) return fmt::format("not found on the centre ({})", code);
        return fmt::format("refused by the centre ({}): {}", code, failure.Cause);
    }
  }
  const std::string_view cause = Innermost(failure.Cause);
  if (failure.Code == ErrCodeAPITimeoutError || SaysDeadline(cause)) return fmt::format("time-out: {}", cause);
  if (failure.Code == ErrCodeNetworkError) return fmt::format("centre unreachable: {}", cause);
  // The failure's own Text wins over the shortened cause whenever it is set.
  return failure.Text.empty() ? std::string(cause) : failure.Text;
}

std::string DescribeWriteOutcome(persistence::WriteOutcome outcome) {
  switch (outcome) {
    case persistence::WriteOutcome::kWritten:
      return "written";
    case persistence::WriteOutcome::kRejected:
      return "refused by its check command";
    case persistence::WriteOutcome::kFailed:
      break;
  }
  // kFailed, and any value outside the listed cases, ends here.
  return "not written (see the log)";
}

}  // namespace corvane::agent::subscribe
