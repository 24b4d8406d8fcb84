// Content encryption algorithms for encrypted configuration files, and the
// process-wide table of them by name ("AES" is the one the centre uses).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corvane/base/result.h"

namespace corvane::crypto {

class Crypto {
 public:
  virtual ~Crypto() = default;
  virtual Result<std::string> GenerateKey() const = 0;
  // Ciphertext in base64.
  virtual Result<std::string> Encrypt(std::string_view plaintext, std::string_view key) const = 0;
  // `ciphertext` in base64.
  virtual Result<std::string> Decrypt(std::string_view ciphertext, std::string_view key) const = 0;
};

// Files an algorithm under `name`; a second registration of a name stops the
// program with "existed cryptor: name=<name>".
void RegisterCrypto(const std::string& name, std::shared_ptr<const Crypto> crypto);

// The algorithm registered under `name`, or none.
std::shared_ptr<const Crypto> FindCrypto(const std::string& name);

// Registers the built-in algorithms once; safe to call repeatedly.
void RegisterBuiltinCryptos();

}  // namespace corvane::crypto
