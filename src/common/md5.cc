/*
 * Hashes bytes with OpenSSL's one-shot EVP_Digest and writes the digest as lower-case hex, high
 * nibble first. Md5Matches recomputes that text and compares it against the expected string folded
 * to lower case.
 */
#include "common/md5.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>

namespace corvane {

std::string Md5Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest only fails on allocation failure; an empty text is then the honest answer.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

bool Md5Matches(std::string_view bytes, std::string_view md5_hex) {
  const std::string actual = Md5Hex(bytes);
  // An empty result from a failed digest differs in length from any non-empty expectation, so it
  // counts as a mismatch.
  if (actual.size() != md5_hex.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != std::tolower(static_cast<unsigned char>(md5_hex[i]))) return false;
  }
  return true;
}

}  // namespace corvane
