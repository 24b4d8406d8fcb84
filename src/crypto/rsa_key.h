// The per-request RSA key pair through which the centre hands over a file's data key.
#pragma once

#include <string>
#include <string_view>

#include "corvane/base/result.h"

namespace corvane::crypto {

struct RSAKey {
  std::string PrivateKey;  // base64 of the PKCS #1 DER private key
  std::string PublicKey;   // base64 of the PKCS #1 DER public key
};

// A fresh 1024-bit key with public exponent 65537.
Result<RSAKey> GenerateRSAKey();

// Decodes both from base64 and decrypts the ciphertext block by block (blocks
// of the modulus length, the last may be shorter) with RSAES-PKCS1-v1_5.
Result<std::string> DecryptFromBase64(std::string_view ciphertext, std::string_view private_key);

// The counterpart the centre uses: encrypts with a base64 PKCS #1 public key and
// returns base64. Blocks of (modulus length - 11) bytes.
Result<std::string> EncryptToBase64(std::string_view plaintext, std::string_view public_key);

}  // namespace corvane::crypto
