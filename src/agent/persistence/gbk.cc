/*
 * Converts UTF-8 text to GBK one character at a time. ASCII bytes pass through as they are. Each
 * other decoded character is handed alone to one iconv state, which IconvHandle opens for the call
 * and closes when it returns. Invalid input, or a character without a GBK code, becomes one
 * kNoGbkCode byte.
 */
#include "agent/persistence/gbk.h"

#include <iconv.h>

#include <cerrno>

#include "common/strings.h"
#include "common/utf8.h"

namespace corvane::agent::persistence {
namespace {

// One such byte stands for each bad sequence or character, so one failure never swallows its
// neighbours.
constexpr char kNoGbkCode = 0x1A;

// Owns one conversion state; iconv states must not be shared between threads.
class IconvHandle {
 public:
  // iconv_open reports failure as (iconv_t)-1 rather than throwing; ok() tests for it, and
  // EncodeGbk then writes kNoGbkCode for every non-ASCII character.
  IconvHandle() : cd_(iconv_open("GBK", "UTF-8")) {}
  ~IconvHandle() {
    if (ok()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

bool IsGbk(std::string_view encoding) { return ToUpperAscii(encoding) == "GBK"; }

std::string EncodeGbk(std::string_view utf8) {
  IconvHandle handle;
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto [rune, size] = DecodeUtf8Rune(utf8.substr(i));
    if (rune == kInvalidRune) {
      out += kNoGbkCode;
      i += size;
      continue;
    }
    if (rune < 0x80) {
      out += static_cast<char>(rune);
      i += size;
      continue;
    }
    // A UTF-8 character is at most four bytes; eight output bytes leave room for a two-byte GBK
    // code.
    char in_buf[4];
    char out_buf[8];
    utf8.copy(in_buf, size, i);
    char* in_ptr = in_buf;
    char* out_ptr = out_buf;
    std::size_t in_left = size;
    std::size_t out_left = sizeof(out_buf);
    // iconv advances out_ptr past what it wrote, so out_ptr - out_buf below is the length of the
    // GBK code.
    if (!handle.ok() || iconv(handle.get(), &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
      out += kNoGbkCode;
      if (handle.ok()) iconv(handle.get(), nullptr, nullptr, nullptr, nullptr);  // reset after a failed character
    } else {
      out.append(out_buf, static_cast<std::size_t>(out_ptr - out_buf));
    }
    i += size;
  }
  return out;
}

}  // namespace corvane::agent::persistence
