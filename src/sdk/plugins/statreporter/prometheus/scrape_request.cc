/*
 * Decides when a scraper's request is whole and builds the single answer each connection gets,
 * after which the connection closes.
 */
#include "sdk/plugins/statreporter/prometheus/scrape_request.h"

#include <fmt/format.h>

namespace corvane::prometheus {

ScrapeRequest ReadScrapeRequest(std::string_view received) {
  // The end of the headers is checked first, so a finished request longer than the limit still
  // counts as complete.
  if (received.find("\r\n\r\n") != std::string_view::npos) return ScrapeRequest::kComplete;
  return received.size() <= kMaxScrapeRequestBytes ? ScrapeRequest::kIncomplete : ScrapeRequest::kTooLarge;
}

std::string ScrapeAnswer(std::string_view request, std::string_view body) {
  const bool head = request.starts_with("HEAD ");
  std::string out = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      body.size());
  if (!head) out += body;
  return out;
}

}  // namespace corvane::prometheus
