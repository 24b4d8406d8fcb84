/*
 * Handles RSA keys that travel as base64 of PKCS #1 DER. GenerateRSAKey creates a key pair and
 * encodes both halves. EncryptToBase64 decodes the public half and splits the plaintext into
 * chunks that fit one PKCS #1 v1.5 block. It encrypts each chunk and joins the ciphertexts before
 * encoding them in base64. DecryptFromBase64 takes the private half and cuts the decoded
 * ciphertext into blocks of the modulus size, then joins the decrypted pieces. Every OpenSSL
 * failure becomes an error text through OpenSslError.
 */
#include "crypto/rsa_key.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <memory>

#include "crypto/base64.h"

namespace corvane::crypto {
namespace {

constexpr std::size_t kRsaBits = 1024;
// These are the bytes PKCS #1 v1.5 padding takes from each encrypted block.
constexpr int kPkcs1Overhead = 11;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Only the oldest queued error is reported. The queue is then cleared so that a later failure does
// not show this stale code; an empty queue leaves just the given text.
std::string OpenSslError(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof(buffer));
  return std::string(what) + ": " + buffer;
}

// PKCS #1 DER ("type-specific" structure) of the selected part of the key.
Result<std::string> EncodePkcs1(EVP_PKEY* key, int selection) {
  // `selection` picks either the key pair or the public part only. "type-specific" asks for the
  // RSA structure itself rather than a wrapper.
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", "type-specific", nullptr), OSSL_ENCODER_CTX_free);
  unsigned char* data = nullptr;
  std::size_t length = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1)
    return Fail(OpenSslError("x509: cannot encode RSA key"));
  // The text is copied out, so the OpenSSL-allocated buffer can be freed right away.
  std::string der(reinterpret_cast<char*>(data), length);
  OPENSSL_free(data);
  return der;
}

Result<PKey> DecodePkcs1(std::string_view der, int selection) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", selection, nullptr, nullptr),
      OSSL_DECODER_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t length = der.size();
  // The key pointer is also checked before ownership of it is taken.
  if (!ctx || OSSL_DECODER_from_data(ctx.get(), &data, &length) != 1 || key == nullptr) {
    return Fail(OpenSslError("x509: failed to parse PKCS #1 RSA key"));
  }
  return PKey(key, EVP_PKEY_free);
}

// OpenSSL 3.2 and later answer a PKCS #1 v1.5 ciphertext that does not
// decrypt with a made-up plaintext instead of an error ("implicit rejection").
// A wrong data key must fail the decryption, so that is switched off; older
// versions know no such parameter and ignore it.
bool DisableImplicitRejection(EVP_PKEY_CTX* ctx) {
  unsigned int off = 0;
  // A value of 0 turns the parameter off.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &off), OSSL_PARAM_construct_end()};
  return EVP_PKEY_CTX_set_params(ctx, params) == 1;
}

// Runs `input` through encrypt or decrypt in blocks of `block` bytes.
Result<std::string> ProcessBlocks(EVP_PKEY* key, std::string_view input, std::size_t block, bool encrypt) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  // Any failing setup step, including the switch for decryption, fails the whole call.
  if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      (!encrypt && !DisableImplicitRejection(ctx.get()))) {
    return Fail(OpenSslError("crypto/rsa: cannot set up the key"));
  }
  std::string out;
  // With a 1024-bit key (128 bytes), encryption uses 117-byte chunks. A 300-byte text goes as 117,
  // 117 and 66 bytes and gives 384 bytes of ciphertext. Empty input returns empty output without
  // any OpenSSL call.
  for (std::size_t offset = 0; offset < input.size(); offset += block) {
    const std::string_view chunk = input.substr(offset, block);
    const auto* in = reinterpret_cast<const unsigned char*>(chunk.data());
    std::size_t length = 0;
    auto run = [&](unsigned char* dst) {
      return encrypt ? EVP_PKEY_encrypt(ctx.get(), dst, &length, in, chunk.size())
                     : EVP_PKEY_decrypt(ctx.get(), dst, &length, in, chunk.size());
    };
    // The first call, with no buffer, only reports the largest output size. The second call writes
    // the output and sets `length` to the real size, which the resize then keeps.
    if (run(nullptr) != 1) return Fail(OpenSslError("crypto/rsa: decryption error"));
    std::string part(length, '\0');
    if (run(reinterpret_cast<unsigned char*>(part.data())) != 1) {
      return Fail(OpenSslError(encrypt ? "crypto/rsa: encryption error" : "crypto/rsa: decryption error"));
    }
    part.resize(length);
    out += part;
  }
  return out;
}

}  // namespace

Result<RSAKey> GenerateRSAKey() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", kRsaBits), EVP_PKEY_free);
  if (!key) return Fail(OpenSslError("crypto/rsa: key generation failed"));
  auto private_der = EncodePkcs1(key.get(), EVP_PKEY_KEYPAIR);
  if (!private_der.ok()) return Fail(private_der.error());
  auto public_der = EncodePkcs1(key.get(), EVP_PKEY_PUBLIC_KEY);
  if (!public_der.ok()) return Fail(public_der.error());
  // PrivateKey holds the full key pair structure, and PublicKey holds the public part only.
  return RSAKey{.PrivateKey = Base64Encode(*private_der), .PublicKey = Base64Encode(*public_der)};
}

Result<std::string> DecryptFromBase64(std::string_view ciphertext, std::string_view private_key) {
  auto cipher_bytes = Base64Decode(ciphertext);
  if (!cipher_bytes.ok()) return cipher_bytes;
  auto der = Base64Decode(private_key);
  if (!der.ok()) return der;
  auto key = DecodePkcs1(*der, EVP_PKEY_KEYPAIR);
  if (!key.ok()) return Fail(key.error());
  // Each ciphertext block is exactly the modulus size, 128 bytes for this key size.
  const auto block = static_cast<std::size_t>(EVP_PKEY_get_size(key->get()));
  return ProcessBlocks(key->get(), *cipher_bytes, block, /*encrypt=*/false);
}

Result<std::string> EncryptToBase64(std::string_view plaintext, std::string_view public_key) {
  auto der = Base64Decode(public_key);
  if (!der.ok()) return der;
  auto key = DecodePkcs1(*der, EVP_PKEY_PUBLIC_KEY);
  if (!key.ok()) return Fail(key.error());
  // Leaves room for the padding, giving 117-byte chunks for a 128-byte modulus.
  const auto block = static_cast<std::size_t>(EVP_PKEY_get_size(key->get()) - kPkcs1Overhead);
  auto sealed = ProcessBlocks(key->get(), plaintext, block, /*encrypt=*/true);
  if (!sealed.ok()) return sealed;
  return Base64Encode(*sealed);
}

}  // namespace corvane::crypto
