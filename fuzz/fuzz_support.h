// Helpers shared by the fuzz targets: a private scratch directory for targets
// whose parser reads a file, and a splitter for inputs that are lists.
//
//   static const fuzz::ScratchDir scratch("settings");
//   fuzz::PutFile(scratch.path() + "/a.yaml", data, size);
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fuzz {

// A directory of its own under $TMPDIR (or /tmp), removed at exit.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvane-fuzz-" + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Replaces `path` with exactly the given bytes; aborts when the scratch
// directory itself fails, which is no finding about the code under test.
inline void PutFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The input cut at every NUL byte: "a\0b" gives {"a", "b"}, "" gives {}.
inline std::vector<std::string> SplitAtNul(std::string_view input) {
  std::vector<std::string> parts;
  while (!input.empty()) {
    const auto nul = input.find('\0');
    parts.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  return parts;
}

}  // namespace corvane::fuzz
