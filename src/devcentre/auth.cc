#include "devcentre/auth.h"

#include <openssl/crypto.h>

namespace corvane::devcentre {

bool Authorized(const grpc::CallbackServerContext& context, const std::string& token) {
  if (token.empty()) return true;
  const auto& metadata = context.client_metadata();
  const auto found = metadata.find(kTokenHeader);
  if (found == metadata.end()) return false;
  const grpc::string_ref sent = found->second;
  // Constant time, so that the answer's timing does not tell how much of a guess was right.
  return sent.size() == token.size() && CRYPTO_memcmp(sent.data(), token.data(), token.size()) == 0;
}

}  // namespace corvane::devcentre
