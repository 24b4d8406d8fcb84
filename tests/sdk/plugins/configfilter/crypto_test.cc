#include <gtest/gtest.h>

#include <vector>

#include "common/base64.h"
#include "sdk/plugins/configfilter/crypto/aes_crypto.h"
#include "sdk/plugins/configfilter/crypto/cryptor.h"
#include "sdk/plugins/configfilter/crypto/rsa_key.h"

namespace corvane::crypto {
namespace {

TEST(Base64, RoundTripsAndRejectsBadInput) {
  for (const std::string& bytes : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto decoded = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(decoded.ok()) << bytes;
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  for (const char* bad : {"Zm9", "Zm9v!", "Z===", "Zm8=Zm8=", "Zm8==="}) {
    auto decoded = Base64Decode(bad);
    EXPECT_FALSE(decoded.ok()) << bad;
  }
  EXPECT_EQ(Base64Decode("Zm9v!").error().message(), "illegal base64 data at input byte 4");
}

TEST(Aes, RoundTripsForEveryKeySize) {
  const AesCrypto aes;
  for (std::size_t key_size : {16u, 24u, 32u}) {
    const std::string key(key_size, 'k');
    for (const std::string plain : {"", "x", "exactly sixteen!", "a longer configuration file\nwith lines\n"}) {
      auto sealed = aes.Encrypt(plain, key);
      ASSERT_TRUE(sealed.ok());
      auto opened = aes.Decrypt(*sealed, key);
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      EXPECT_EQ(*opened, plain);
    }
  }
  auto key = aes.GenerateKey();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 16u);
}

TEST(Aes, KnownVectorAndInvalidInputs) {
  const AesCrypto aes;
  const std::string key = "0123456789abcdef";
  // The same as `openssl enc -aes-128-cbc` with the key as IV.
  auto sealed = aes.Encrypt("hello", key);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*sealed, "MOfLtxzZ0YgS4+5cPylFYw==");

  struct Case {
    std::string ciphertext;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"", key, "invalid encryption data"},
      {Base64Encode("short"), key, "invalid encryption data"},
      {*sealed, "bad-key", "crypto/aes: invalid key size 7"},
      {"!!", key, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto opened = aes.Decrypt(c.ciphertext, c.key);
    ASSERT_FALSE(opened.ok()) << c.ciphertext;
    EXPECT_EQ(opened.error().message(), c.error);
  }
}

TEST(Rsa, PerRequestKeyPairCarriesADataKey) {
  auto pair = GenerateRSAKey();
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  EXPECT_EQ(Base64Decode(pair->PublicKey)->size(), 140u);  // PKCS #1 DER of a 1024-bit public key

  const std::string data_key = "0123456789abcdef";
  auto sealed = EncryptToBase64(data_key, pair->PublicKey);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_EQ(Base64Decode(*sealed)->size(), 128u);
  auto opened = DecryptFromBase64(*sealed, pair->PrivateKey);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, data_key);

  // Longer than one block: encrypted in blocks and joined on the way back.
  const std::string long_text(300, 'z');
  auto long_sealed = EncryptToBase64(long_text, pair->PublicKey);
  ASSERT_TRUE(long_sealed.ok());
  EXPECT_EQ(*DecryptFromBase64(*long_sealed, pair->PrivateKey), long_text);

  auto other = GenerateRSAKey();
  EXPECT_FALSE(DecryptFromBase64(*sealed, other->PrivateKey).ok());
  EXPECT_FALSE(DecryptFromBase64(*sealed, Base64Encode("not a key")).ok());
  EXPECT_FALSE(DecryptFromBase64("%%", pair->PrivateKey).ok());
}

TEST(CryptoRegistry, KnowsAesAfterRegistration) {
  RegisterBuiltinCryptos();
  RegisterBuiltinCryptos();
  EXPECT_NE(FindCrypto("AES"), nullptr);
  EXPECT_EQ(FindCrypto("DES"), nullptr);
}

}  // namespace
}  // namespace corvane::crypto
