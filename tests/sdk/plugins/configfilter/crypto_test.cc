/*
 * Exercises the Base64, AES and RSA helpers, the crypto registry, and a filter chain that holds
 * one CryptoFilter. The helper tests check round trips, fixed outputs and exact error messages.
 * The filter tests answer the chain with an EncryptingCentre. It returns AES-sealed content and,
 * only when the request carries a public key, the data key sealed under that key. The tests check
 * that encrypted files cost two centre calls and that a cached answer decrypts without one. They
 * also check that unknown algorithms and withheld keys end in errors.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "corvane/config/configuration_impl.h"
#include "crypto/aes_crypto.h"
#include "crypto/base64.h"
#include "crypto/cryptor.h"
#include "crypto/rsa_key.h"
#include "sdk/plugins/configfilter/crypto/crypto_filter.h"

namespace corvane::crypto {
namespace {

// Lengths 0 to 6 hit every remainder modulo 3, so every padding case is covered. The three-byte
// input holds a NUL and a 0xff byte, so it must survive as binary data.
TEST(Base64, RoundTripsAndRejectsBadInput) {
  for (const std::string& bytes :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto decoded = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(decoded.ok()) << bytes;
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // The inputs are a three-character string, a character outside the alphabet, three padding
  // signs, padding followed by more data, and excess padding.
  for (const char* bad : {"Zm9", "Zm9v!", "Z===", "Zm8=Zm8=", "Zm8==="}) {
    auto decoded = Base64Decode(bad);
    EXPECT_FALSE(decoded.ok()) << bad;
  }
  // The offset is zero-based: "!" sits at index 4 of "Zm9v!".
  EXPECT_EQ(Base64Decode("Zm9v!").error().message(), "illegal base64 data at input byte 4");
}

TEST(Aes, RoundTripsForEveryKeySize) {
  const AesCrypto aes;
  // 16, 24 and 32 bytes are the AES-128, -192 and -256 key lengths. The plaintexts are empty,
  // shorter than one 16-byte block, exactly one block, and longer than one block.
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
  // The generated key is only checked for its 16-byte length.
  EXPECT_EQ(key->size(), 16u);
}

TEST(Aes, KnownVectorAndInvalidInputs) {
  const AesCrypto aes;
  const std::string key = "0123456789abcdef";
  // The same as `openssl enc -aes-128-cbc` with the key as IV.
  auto sealed = aes.Encrypt("hello", key);
  ASSERT_TRUE(sealed.ok());
  // The fixed ciphertext pins both the IV choice and the Base64 output. Its 24 characters decode
  // to 16 bytes, so the five-byte "hello" fills exactly one padded block.
  EXPECT_EQ(*sealed, "MOfLtxzZ0YgS4+5cPylFYw==");

  struct Case {
    std::string ciphertext;
    std::string key;
    std::string error;
  };
  // Each case fails differently: empty input, decoded data too short to decrypt, a 7-byte key
  // whose length appears in the message, and text that is not Base64, which fails at byte 0.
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
  // 128 bytes is one block of a 1024-bit key, so the 16-byte data key fits in a single block.
  EXPECT_EQ(Base64Decode(*sealed)->size(), 128u);
  auto opened = DecryptFromBase64(*sealed, pair->PrivateKey);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, data_key);

  // Longer than one block: encrypted in blocks and joined on the way back.
  const std::string long_text(300, 'z');
  auto long_sealed = EncryptToBase64(long_text, pair->PublicKey);
  ASSERT_TRUE(long_sealed.ok());
  EXPECT_EQ(*DecryptFromBase64(*long_sealed, pair->PrivateKey), long_text);

  // Decryption must fail with another pair's private key, with Base64 that is not a key, and with
  // a ciphertext that is not Base64.
  auto other = GenerateRSAKey();
  EXPECT_FALSE(DecryptFromBase64(*sealed, other->PrivateKey).ok());
  EXPECT_FALSE(DecryptFromBase64(*sealed, Base64Encode("not a key")).ok());
  EXPECT_FALSE(DecryptFromBase64("%%", pair->PrivateKey).ok());
}

TEST(CryptoRegistry, KnowsAesAfterRegistration) {
  // The second registration must be harmless, and "AES" must still be found. "DES" is never
  // registered, so its lookup gives null.
  RegisterBuiltinCryptos();
  RegisterBuiltinCryptos();
  EXPECT_NE(FindCrypto("AES"), nullptr);
  EXPECT_EQ(FindCrypto("DES"), nullptr);
}

}  // namespace
}  // namespace corvane::crypto

namespace corvane::crypto {
namespace {

using configconnector::ConfigFileTag;
using configfilter::ConfigFileRecord;
using configfilter::ConfigFileResponse;

// Plays the centre for one encrypted file: without a public key it only says
// "encrypted"; with one it hands the data key sealed under that key.
class EncryptingCentre {
 public:
  explicit EncryptingCentre(std::string algorithm = "AES") : algorithm_(std::move(algorithm)) {}

  // Each call records the public key it received, so tests can check the first request had none
  // and the retry had one. The content is always sealed with kDataKey. The datakey tag is added
  // only when a key arrived and withhold_key is false.
  SDKResult<ConfigFileResponse> operator()(ConfigFileRecord& request) {
    ++calls;
    public_keys.push_back(request.PublicKey);
    ConfigFileResponse answer;
    answer.Code = 200000;
    answer.File->FileName = request.FileName;
    answer.File->Encrypted = true;
    answer.File->SourceContent = *AesCrypto().Encrypt(kPlain, kDataKey);
    answer.File->Tags.push_back(ConfigFileTag{"internal-encryptalgo", algorithm_});
    if (!request.PublicKey.empty() && !withhold_key) {
      answer.File->Tags.push_back(ConfigFileTag{"internal-datakey", *EncryptToBase64(kDataKey, request.PublicKey)});
    }
    return answer;
  }

  static constexpr const char* kPlain = "secret: value\n";
  static constexpr const char* kDataKey = "0123456789abcdef";
  int calls = 0;
  bool withhold_key = false;
  std::vector<std::string> public_keys;

 private:
  std::string algorithm_;
};

class CryptoFilterTest : public ::testing::Test {
 protected:
  // Registers the filter and initialises it with default settings through InitContext. It then
  // builds chain_ with filter_ as its only filter, so every test runs against a filter that has
  // already been initialised.
  void SetUp() override {
    RegisterCryptoFilter();
    config_.Init();
    config_.SetDefault();
    InitContext ctx;
    ctx.Config = &config_;
    ASSERT_TRUE(filter_->Init(ctx).ok());
    chain_ = configfilter::Chain({filter_});
  }

  ConfigurationImpl config_;
  std::shared_ptr<CryptoFilter> filter_ = std::make_shared<CryptoFilter>();
  configfilter::Chain chain_;
};

TEST_F(CryptoFilterTest, PlainFilesPassWithOneCall) {
  int calls = 0;
  ConfigFileRecord request;
  auto answer = chain_.Execute(request, [&](ConfigFileRecord&) -> SDKResult<ConfigFileResponse> {
    ++calls;
    ConfigFileResponse response;
    response.File->SourceContent = "plain";
    return response;
  });
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(answer->File->SourceContent, "plain");
  // The file was never marked encrypted, so GetContent stays empty and only SourceContent carries
  // the text.
  EXPECT_EQ(answer->File->GetContent(), "");
}

TEST_F(CryptoFilterTest, EncryptedFilesTakeASecondCallWithAPublicKey) {
  EncryptingCentre centre;
  ConfigFileRecord request;
  // std::ref hands the chain a reference, so the centre's counters and key list survive the call
  // instead of staying on a copy.
  auto answer = chain_.Execute(request, std::ref(centre));
  ASSERT_TRUE(answer.ok()) << answer.error()->Error();
  EXPECT_EQ(centre.calls, 2);
  EXPECT_EQ(centre.public_keys[0], "");
  EXPECT_NE(centre.public_keys[1], "");
  EXPECT_EQ(answer->File->GetContent(), EncryptingCentre::kPlain);
  // The stored data key is Base64 of the raw 16-byte key, not the RSA-sealed tag value.
  EXPECT_EQ(answer->File->GetDataKey(), Base64Encode(EncryptingCentre::kDataKey));

  // The answer as the local cache keeps it decrypts again without the centre.
  const ConfigFileRecord cached = *answer->File;
  int cache_reads = 0;
  ConfigFileRecord fallback_request;
  auto from_cache = chain_.Execute(fallback_request, [&](ConfigFileRecord&) -> SDKResult<ConfigFileResponse> {
    ++cache_reads;
    ConfigFileResponse response;
    *response.File = cached;
    // Clearing the content forces the filter to decrypt SourceContent again with the stored data
    // key, rather than reuse leftover plaintext.
    response.File->SetContent("");
    return response;
  });
  ASSERT_TRUE(from_cache.ok());
  EXPECT_EQ(from_cache->File->GetContent(), EncryptingCentre::kPlain);
  EXPECT_EQ(centre.calls, 2) << "no server call for the cached copy";
}

TEST_F(CryptoFilterTest, UnknownAlgorithmsAndMissingDataKeysEndTheCall) {
  EncryptingCentre des("DES");
  ConfigFileRecord request;
  auto unknown = chain_.Execute(request, std::ref(des));
  ASSERT_FALSE(unknown.ok());
  // The detail names the algorithm from the internal-encryptalgo tag that the registry could not
  // resolve.
  EXPECT_EQ(unknown.error()->Detail(), "plugin Crypto not found target: DES");

  EncryptingCentre stingy;
  stingy.withhold_key = true;
  ConfigFileRecord second;
  auto no_key = chain_.Execute(second, std::ref(stingy));
  ASSERT_FALSE(no_key.ok());
  // Both calls get no data key. The filter errors after the keyed retry instead of asking a third
  // time.
  EXPECT_EQ(stingy.calls, 2) << "the request is repeated at most once";
}

TEST_F(CryptoFilterTest, SettingsDefaultToAesAndRefuseAnEmptyList) {
  CryptoConfig settings;
  settings.SetDefault();
  // The default list has one entry, AES. An empty list fails Verify with a message naming the
  // settings path.
  ASSERT_EQ(settings.Entries.size(), 1u);
  EXPECT_EQ(settings.Entries[0].Name, "AES");
  EXPECT_TRUE(filter_->GetCrypto("AES").ok());
  CryptoConfig empty;
  EXPECT_EQ(empty.Verify().error().message(), "config.ConfigFilter.Crypto is empty");
}

}  // namespace
}  // namespace corvane::crypto
