// The metrics listener's request reader and its answer, on whatever a peer
// sends, split into reads at the first input byte: a request is whole exactly
// when its headers end, only an unended one past the limit is refused, and the
// answer's length header always tells the body it carries.
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/plugins/statreporter/prometheus/scrape_request.h"

namespace {

namespace pm = corvane::prometheus;

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Reads as the listener does them, a chunk at a time.
  std::string received;
  pm::ScrapeRequest state = pm::ScrapeRequest::kIncomplete;
  for (std::size_t at = 0; at < input.size() && state == pm::ScrapeRequest::kIncomplete; at += chunk) {
    received.append(input.substr(at, chunk));
    state = pm::ReadScrapeRequest(received);
    const bool ended = received.find("\r\n\r\n") != std::string::npos;
    Check((state == pm::ScrapeRequest::kComplete) == ended);
    Check((state == pm::ScrapeRequest::kTooLarge) == (!ended && received.size() > pm::kMaxScrapeRequestBytes));
  }
  if (state != pm::ScrapeRequest::kComplete) return 0;

  // The answer carries the body (none for HEAD) and says its length.
  const std::string_view body = input.substr(input.size() / 2);
  const std::string answer = pm::ScrapeAnswer(received, body);
  Check(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  Check(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n") != std::string::npos);
  const std::size_t headers_end = answer.find("\r\n\r\n");
  Check(headers_end != std::string::npos);
  const std::string_view sent = std::string_view(answer).substr(headers_end + 4);
  Check(received.starts_with("HEAD ") ? sent.empty() : sent == body);
  return 0;
}
