#include "crypto/cryptor.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "crypto/aes_crypto.h"

namespace corvane::crypto {
namespace {

std::mutex g_mu;
std::map<std::string, std::shared_ptr<const Crypto>>& Registry() {
  static std::map<std::string, std::shared_ptr<const Crypto>> registry;
  return registry;
}

}  // namespace

void RegisterCrypto(const std::string& name, std::shared_ptr<const Crypto> crypto) {
  std::lock_guard lock(g_mu);
  if (!Registry().emplace(name, std::move(crypto)).second) {
    std::fprintf(stderr, "existed cryptor: name=%s\n", name.c_str());
    std::abort();
  }
}

std::shared_ptr<const Crypto> FindCrypto(const std::string& name) {
  std::lock_guard lock(g_mu);
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second;
}

void RegisterBuiltinCryptos() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCrypto(kAesName, std::make_shared<AesCrypto>()); });
}

}  // namespace corvane::crypto
