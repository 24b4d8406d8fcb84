// "AES": AES in CBC mode, key size following the key length (16, 24 or 32
// bytes), the first 16 key bytes as initialisation vector, PKCS #7 padding.
#pragma once

#include "crypto/cryptor.h"

namespace corvane::crypto {

inline constexpr const char* kAesName = "AES";

class AesCrypto final : public Crypto {
 public:
  // 16 bytes from the system's secure random source.
  Result<std::string> GenerateKey() const override;
  Result<std::string> Encrypt(std::string_view plaintext, std::string_view key) const override;
  // Removes as many trailing bytes as the last byte says; empty input, a length
  // that is not a whole number of blocks, or a last byte larger than the length
  // fails with "invalid encryption data".
  Result<std::string> Decrypt(std::string_view ciphertext, std::string_view key) const override;
};

}  // namespace corvane::crypto
