// What the metrics listener reads from a scraper, and what it answers: the
// request is whole once its headers end; a request that grows past the limit
// without ending is not a scrape and the connection is dropped.
//
//   switch (ReadScrapeRequest(connection.in)) {
//     case ScrapeRequest::kIncomplete: ...  // read more
//     case ScrapeRequest::kTooLarge: ...    // drop the connection
//     case ScrapeRequest::kComplete: out = ScrapeAnswer(connection.in, render());
//   }
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::prometheus {

// A scrape request is a few hundred bytes; anything far larger is not one.
inline constexpr std::size_t kMaxScrapeRequestBytes = 16 * 1024;

enum class ScrapeRequest { kIncomplete, kTooLarge, kComplete };

// Where the bytes read so far stand.
ScrapeRequest ReadScrapeRequest(std::string_view received);

// The whole HTTP answer to a complete request: the exposition `body`, or only
// its headers for a HEAD request.
std::string ScrapeAnswer(std::string_view request, std::string_view body);

}  // namespace corvane::prometheus
