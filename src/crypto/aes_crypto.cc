/*
 * Implements the "AES" Crypto on top of OpenSSL's EVP cipher interface. Encrypt adds PKCS #7
 * padding itself, RunCbc runs the padded text through CBC with OpenSSL's padding switched off, and
 * the result is returned in base64. Decrypt does the same steps in reverse: base64 decoding, key
 * and length checks, RunCbc, then stripping the padding. CipherForKey is shared by both and picks
 * the AES variant from the key length.
 */
#include "crypto/aes_crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "crypto/base64.h"

namespace corvane::crypto {
namespace {

constexpr std::size_t kBlockSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key length alone picks the variant, and any other length fails before OpenSSL is touched.
Result<const EVP_CIPHER*> CipherForKey(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Runs the whole input through one CBC pass without OpenSSL's own padding.
Result<std::string> RunCbc(std::string_view input, std::string_view key, bool encrypt) {
  auto cipher = CipherForKey(key);
  if (!cipher.ok()) return Fail(cipher.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The IV is the key's first 16 bytes; every accepted key has at least 16, so the substring is
  // always one full block.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), *cipher, nullptr, Bytes(key), Bytes(key.substr(0, kBlockSize)),
                                encrypt ? 1 : 0) != 1) {
    return Fail("crypto/aes: cannot set up the cipher");
  }
  // Padding is handled in Encrypt and Decrypt, so OpenSSL must not add or strip any. With padding
  // off, input that is not a whole number of blocks makes the final call fail.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One spare block leaves room for whatever EVP_CipherUpdate writes beyond the input length.
  std::string out(input.size() + kBlockSize, '\0');
  int written = 0;
  int final_written = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written, Bytes(input),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &final_written) != 1) {
    return Fail("crypto/aes: cipher failure");
  }
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

}  // namespace

Result<std::string> AesCrypto::GenerateKey() const {
  // Sixteen bytes, so a generated key selects AES-128.
  std::string key(kBlockSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return Fail("crypto/aes: secure random source failed");
  }
  return key;
}

Result<std::string> AesCrypto::Encrypt(std::string_view plaintext, std::string_view key) const {
  std::string padded(plaintext);
  // pad is always 1 to 16: a 5-byte text gets 11 bytes of value 11, and a 16-byte text gets a
  // whole extra block of 16s.
  const std::size_t pad = kBlockSize - plaintext.size() % kBlockSize;
  padded.append(pad, static_cast<char>(pad));
  auto sealed = RunCbc(padded, key, /*encrypt=*/true);
  if (!sealed.ok()) return sealed;
  return Base64Encode(*sealed);
}

Result<std::string> AesCrypto::Decrypt(std::string_view ciphertext, std::string_view key) const {
  auto raw = Base64Decode(ciphertext);
  if (!raw.ok()) return raw;
  // The key size is checked first, so a bad key is reported before bad data.
  if (auto cipher = CipherForKey(key); !cipher.ok()) return Fail(cipher.error());
  if (raw->empty() || raw->size() % kBlockSize != 0) return Fail("invalid encryption data");
  auto plain = RunCbc(*raw, key, /*encrypt=*/false);
  if (!plain.ok()) return plain;
  // The last byte gives the padding length; for example, a 32-byte result ending in 0x05 keeps 27
  // bytes.
  const auto unpad = static_cast<unsigned char>(plain->back());
  if (unpad > plain->size()) return Fail("invalid encryption data");
  plain->resize(plain->size() - unpad);
  return plain;
}

}  // namespace corvane::crypto
