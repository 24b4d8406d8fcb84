// UTF-8 to GBK conversion of arbitrary bytes: every input byte sequence must
// give output, never read past its end.
#include <cstdint>
#include <string_view>

#include "agent/persistence/gbk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::agent::persistence::IsGbk(text);
  const auto gbk = corvane::agent::persistence::EncodeGbk(text);
  // Each input character gives at most two bytes.
  if (gbk.size() > 2 * size) __builtin_trap();
  return 0;
}
