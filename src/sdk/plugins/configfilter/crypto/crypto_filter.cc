/*
 * Implements the crypto configuration filter, which wraps the next handler in the chain and turns
 * encrypted releases into readable content. A request first goes out as it is. When the answer is
 * encrypted but there is no data key or key pair, the request is marked Encrypted and sent once
 * more with a fresh RSA public key. Open then decrypts the data key with the private half,
 * decrypts the content with the algorithm the file names, checks the MD5, and rewrites the content
 * and the data-key tag. The sync and async paths share KeyFor and Open, and cryptos_ is written
 * only in Init.
 */
#include "sdk/plugins/configfilter/crypto/crypto_filter.h"

#include <mutex>

#include "common/md5.h"
#include "corvane/config/configuration.h"
#include "corvane/log.h"
#include "crypto/aes_crypto.h"
#include "crypto/base64.h"
#include "crypto/rsa_key.h"
#include "sdk/contracts/registry.h"

namespace corvane::crypto {
namespace {

using configconnector::kDataKeyTag;
using configfilter::ConfigFileHandleFunc;
using configfilter::ConfigFileRecord;
using configfilter::ConfigFileResponse;

SDKErrorPtr FilterError(const std::string& text) { return NewSDKError(ErrCodeInternalError, nullptr, "{}", text); }

}  // namespace

Status CryptoConfig::Verify() const {
  // An empty entry list is an error; SetDefault supplies the AES entry when none is given.
  if (Entries.empty()) return Fail("config.ConfigFilter.Crypto is empty");
  return Ok();
}

void CryptoConfig::SetDefault() {
  // Only an empty list gets the default; a configured list is kept as it is and gains no AES
  // entry.
  if (Entries.empty()) Entries.push_back(ConfigEntry{.Name = kAesName, .Option = {}});
}

SDKStatus CryptoFilter::Init(InitContext& ctx) {
  if (auto st = PluginBase::Init(ctx); !st.ok()) return st;
  const auto* settings =
      ctx.Config->GetConfigFile().GetConfigFilterConfig().GetPlugin().GetPluginConfigAs<CryptoConfig>(
          kCryptoFilterName);
  // With no crypto settings configured, a local config holding just the default AES entry is used.
  CryptoConfig defaults;
  defaults.SetDefault();
  for (const auto& entry : (settings != nullptr ? settings : &defaults)->Entries) {
    auto crypto = FindCrypto(entry.Name);
    // An unknown algorithm is logged and skipped; Init still succeeds, and a later GetCrypto for
    // that name fails.
    if (!crypto) {
      log::Base()->Errorf("plugin Crypto not found target: {}", entry.Name);
      continue;
    }
    // A repeated name keeps the crypto of its last entry.
    cryptos_[entry.Name] = std::move(crypto);
  }
  return {};
}

SDKResult<std::shared_ptr<const Crypto>> CryptoFilter::GetCrypto(const std::string& name) const {
  auto it = cryptos_.find(name);
  // The error is an internal SDK error that carries the missing name.
  if (it == cryptos_.end()) return Fail(FilterError("plugin Crypto not found target: " + name));
  return it->second;
}

// The request passed here is unused; the returned handler takes the request at call time and
// captures this, so the filter must outlive it.
ConfigFileHandleFunc CryptoFilter::DoFilter(ConfigFileRecord&, ConfigFileHandleFunc next) {
  return [this, next = std::move(next)](ConfigFileRecord& request) { return Handle(request, next, /*retried=*/false); };
}

configfilter::AsyncConfigFileHandleFunc CryptoFilter::DoFilterAsync(configfilter::AsyncConfigFileHandleFunc next) {
  return [this, next = std::move(next)](const std::shared_ptr<ConfigFileRecord>& request,
                                        configfilter::ConfigFileDone done) {
    HandleAsync(request, next, std::move(done), /*retried=*/false);
  };
}

SDKResult<std::optional<RSAKey>> CryptoFilter::KeyFor(ConfigFileRecord& request) const {
  // A request not marked Encrypted gets no key pair and is sent without a public key.
  if (!request.Encrypted) return std::optional<RSAKey>();
  auto generated = GenerateRSAKey();
  if (!generated.ok()) return Fail(FilterError(generated.error().message()));
  // The public key overwrites any earlier one, so the request always carries the half that matches
  // the private key returned.
  request.PublicKey = generated->PublicKey;
  return std::optional<RSAKey>(std::move(generated).value());
}

SDKResult<ConfigFileResponse> CryptoFilter::Handle(ConfigFileRecord& request, const ConfigFileHandleFunc& next,
                                                   bool retried) const {
  auto key_pair = KeyFor(request);
  if (!key_pair.ok()) return Fail(key_pair.error());
  // Open gives no result only for an encrypted answer that lacked a data key or a key pair on the
  // first pass.
  auto opened = Open(next(request), *key_pair, retried);
  if (opened) return std::move(*opened);
  request.Encrypted = true;
  // On the second pass Encrypted is true, so KeyFor makes a key, and retried is true, so Open must
  // return a result; the recursion ends after at most one repeat.
  return Handle(request, next, /*retried=*/true);
}

void CryptoFilter::HandleAsync(const std::shared_ptr<ConfigFileRecord>& request,
                               const configfilter::AsyncConfigFileHandleFunc& next, configfilter::ConfigFileDone done,
                               bool retried) const {
  auto key_pair = KeyFor(*request);
  if (!key_pair.ok()) {
    done(Fail(key_pair.error()));
    return;
  }
  // The key pair is moved into the callback so the private key lives until the answer arrives; the
  // request's shared_ptr keeps it alive for the retry.
  next(request, [this, request, next, done = std::move(done), key_pair = std::move(*key_pair),
                 retried](SDKResult<ConfigFileResponse> answer) mutable {
    auto opened = Open(std::move(answer), key_pair, retried);
    if (opened) {
      done(std::move(*opened));
      return;
    }
    request->Encrypted = true;
    // This is the same single retry as Handle, with done passed along so it is called exactly
    // once.
    HandleAsync(request, next, std::move(done), /*retried=*/true);
  });
}

std::optional<SDKResult<ConfigFileResponse>> CryptoFilter::Open(SDKResult<ConfigFileResponse> answer,
                                                                const std::optional<RSAKey>& key_pair,
                                                                bool retried) const {
  // Transport errors pass through unchanged.
  if (!answer.ok()) return answer;
  // An ok answer must carry a File.
  ConfigFileRecord& file = *answer->File;
  // An unencrypted file is returned as it is, even when a key was sent.
  if (!file.Encrypted) return answer;

  const std::string cipher_data_key = file.GetDataKey();
  const std::string algorithm = file.GetEncryptAlgo();
  // On the first pass a missing data key or key pair means the request is asked again with a key.
  if (cipher_data_key.empty() || !key_pair) {
    if (!retried) return std::nullopt;
    // Asked twice and still no data key: the content cannot be read, and a
    // ciphertext must never pass for configuration.
    return SDKResult<ConfigFileResponse>(
        Fail(FilterError("encrypted config file " + file.FileName + " has no data key")));
  }

  auto crypto = GetCrypto(algorithm);
  if (!crypto.ok()) {
    log::Base()->Errorf("plugin Crypto not found target: {}", algorithm);
    return SDKResult<ConfigFileResponse>(Fail(crypto.error()));
  }

  std::string data_key;
  // The data key is first tried as RSA ciphertext under the private key from KeyFor; if that fails
  // it is read as plain base64.
  if (auto decrypted = DecryptFromBase64(cipher_data_key, key_pair->PrivateKey); decrypted.ok()) {
    data_key = std::move(decrypted).value();
  } else {
    // The form in which decrypted data keys are kept in the local cache.
    log::Base()->Errorf("cipher datakey use rsa decrypt fail: {}", decrypted.error().message());
    auto plain = Base64Decode(cipher_data_key);
    if (!plain.ok()) return SDKResult<ConfigFileResponse>(Fail(FilterError(plain.error().message())));
    data_key = std::move(plain).value();
  }

  auto content = (*crypto)->Decrypt(file.SourceContent, data_key);
  if (!content.ok()) return SDKResult<ConfigFileResponse>(Fail(FilterError(content.error().message())));
  // The release's MD5 is taken over the plain content (some centres take it
  // over what they send): a content matching neither is not this release.
  if (!file.Md5.empty() && !Md5Matches(*content, file.Md5) && !Md5Matches(file.SourceContent, file.Md5)) {
    return SDKResult<ConfigFileResponse>(
        Fail(FilterError("the content of encrypted config file " + file.FileName + " does not match its MD5")));
  }
  // The tag gets the plain data key in base64, the form the fallback above accepts, so a record
  // stored with it decodes later without RSA.
  const std::string data_key_text = Base64Encode(data_key);
  for (auto& tag : file.Tags) {
    if (tag.Key == kDataKeyTag) tag.Value = data_key_text;
  }
  // The tags and content change only after decryption and the MD5 check have both passed.
  file.SetContent(std::move(content).value());
  return answer;
}

// Runs once per process; sample is static because its address is registered and must outlive this
// call.
void RegisterCryptoFilter() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterBuiltinCryptos();
    configfilter::RegisterConfigFilterType();
    static const CryptoConfig sample;
    RegisterConfigurablePlugin([] { return std::make_unique<CryptoFilter>(); }, &sample);
  });
}

}  // namespace corvane::crypto
