/*
 * Keeps one process-wide table of algorithms by name. It is created on first use and guarded by
 * its mutex. Lookups hand out shared ownership, so an algorithm stays alive as long as any caller
 * holds it. Only the first call to RegisterBuiltinCryptos registers "AES"; later calls do nothing,
 * so that call never hits the abort on a duplicate name.
 */
#include "crypto/cryptor.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "crypto/aes_crypto.h"

namespace corvane::crypto {
namespace {

struct CryptoRegistry {
  Mutex mu;
  std::map<std::string, std::shared_ptr<const Crypto>> by_name GUARDED_BY(mu);
};

CryptoRegistry& Registry() {
  static CryptoRegistry registry;
  return registry;
}

}  // namespace

void RegisterCrypto(const std::string& name, std::shared_ptr<const Crypto> crypto) {
  auto& registry = Registry();
  MutexLock lock(registry.mu);
  // emplace leaves an existing entry untouched and reports false, which is what marks a duplicate
  // name.
  if (!registry.by_name.emplace(name, std::move(crypto)).second) {
    // The wording is the established message operators search for; keep it as it is.
    std::fprintf(stderr, "existed cryptor: name=%s\n", name.c_str());
    std::abort();
  }
}

std::shared_ptr<const Crypto> FindCrypto(const std::string& name) {
  auto& registry = Registry();
  MutexLock lock(registry.mu);
  auto it = registry.by_name.find(name);
  // An unknown name gives nullptr.
  return it == registry.by_name.end() ? nullptr : it->second;
}

void RegisterBuiltinCryptos() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCrypto(kAesName, std::make_shared<AesCrypto>()); });
}

}  // namespace corvane::crypto
