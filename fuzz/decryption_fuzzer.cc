// What the decryption filter does with a centre's answer: the data key comes
// as base64 RSA ciphertext under the request's key pair, the content as base64
// AES ciphertext under that data key. The first byte picks the step; the rest
// is what the centre sent. Whatever it sent, a step fails or succeeds, and a
// round trip of what succeeded gives it back.
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/aes_crypto.h"
#include "crypto/base64.h"
#include "crypto/cryptor.h"
#include "crypto/rsa_key.h"

namespace {

namespace cr = corvane::crypto;

const cr::RSAKey& RequestKey() {
  static const cr::RSAKey key = [] {
    auto generated = cr::GenerateRSAKey();
    if (!generated.ok()) __builtin_trap();
    return *generated;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  cr::RegisterBuiltinCryptos();
  const auto aes = cr::FindCrypto(cr::kAesName);
  switch (data[0] % 4) {
    case 0: {  // base64 text of any answer
      auto decoded = corvane::Base64Decode(input);
      if (decoded.ok() && corvane::Base64Decode(corvane::Base64Encode(*decoded)).value() != *decoded) __builtin_trap();
      break;
    }
    case 1:  // the data key, RSA-encrypted under the request's public key
      (void)cr::DecryptFromBase64(input, RequestKey().PrivateKey);
      break;
    case 2: {  // content under a fixed data key
      static const std::string key = "0123456789abcdef";
      auto plain = aes->Decrypt(input, key);
      if (plain.ok()) {
        auto again = aes->Encrypt(*plain, key);
        if (!again.ok() || aes->Decrypt(*again, key).value() != *plain) __builtin_trap();
      }
      break;
    }
    default: {  // content and data key both from the answer: "<key>\n<ciphertext>"
      const auto cut = input.find('\n');
      if (cut == std::string_view::npos) break;
      (void)aes->Decrypt(input.substr(cut + 1), input.substr(0, cut));
      break;
    }
  }
  return 0;
}
