// Escaping of URL query components, as cache and backup file names use it:
// unreserved bytes (letters, digits, "-", "_", ".", "~") stay, a space becomes
// "+", every other byte "%XX" in upper-case hex.
//
//   QueryEscape("a b/c")        // "a+b%2Fc"
//   QueryUnescape("a+b%2Fc")    // "a b/c"; nullopt for a malformed escape
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

std::string QueryEscape(std::string_view text);
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace corvane
