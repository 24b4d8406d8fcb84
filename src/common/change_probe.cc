/*
 * Appends one timestamped line per probe mark to the file named by CORVANE_CHANGE_PROBE, which is
 * opened on the first recorded mark and kept open. Marks for files whose name lacks the key text
 * are dropped.
 */
#include "common/change_probe.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

namespace corvane {
namespace {

struct Sink {
  int fd = -1;
  std::string key;
};

// Opened once, never closed: marks may come until the process ends.
const Sink& TheSink() {
  // The static initializer runs once, so every later mark reuses this descriptor.
  static const Sink sink = [] {
    Sink s;
    const char* path = ::getenv("CORVANE_CHANGE_PROBE");
    const char* key = ::getenv("CORVANE_CHANGE_PROBE_KEY");
    if (path == nullptr || *path == '\0') return s;
    // A failed open leaves fd at -1, and every mark is then silently dropped.
    s.fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    s.key = key == nullptr ? "" : key;
    return s;
  }();
  return sink;
}

}  // namespace

const bool ChangeProbe::on_ = [] {
  const char* path = ::getenv("CORVANE_CHANGE_PROBE");
  return path != nullptr && *path != '\0';
}();

void ChangeProbe::Record(std::string_view step, std::string_view file, std::uint64_t version) {
  const Sink& sink = TheSink();
  // An empty file name skips the key test.
  if (sink.fd < 0 || (!file.empty() && file.find(sink.key) == std::string_view::npos)) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, 3 s and 500 ns give 3000000500.
  const std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  // One write per line: lines of concurrent marks never interleave (O_APPEND).
  const std::string line = fmt::format("{} {} {}\n", step, version, ns);
  (void)!::write(sink.fd, line.data(), line.size());
}

}  // namespace corvane
