// The settings file's echo on standard output never shows the token. Two
// kinds of input: a whole settings file as the fuzzer made it (the token it
// decodes to must not show), or a secret the first byte places in one of the
// forms YAML has for a value (no word of the token it decodes to may show,
// so neither half of a folded token either).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/args/input.h"
#include "fuzz/agent_log.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace args = corvane::agent::args;

// Texts the echo holds of its own, and what escaping bytes writes: a token
// made of these could show without having leaked.
bool ShowsAnyway(const std::string& word) {
  static const std::vector<std::string> fixed = {
      "******", "corvane agent config:\n", " more bytes not shown)",
      "(not valid YAML at line , column , the text is not shown: ", "(the text is not shown: it is not plain UTF-8)"};
  for (const auto& text : fixed) {
    if (text.find(word) != std::string::npos) return true;
  }
  return word.find_first_not_of("0123456789abcdefx\\") == std::string::npos;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (word.size() >= 6) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

std::string Placed(unsigned form, const std::string& secret) {
  const std::string head = "bootstrap:\n  serverConnector:\n    config:\n      addresses: [\"h:1\"]\n";
  const auto cut = secret.size() / 2;
  const std::string one = secret.substr(0, cut), two = secret.substr(cut);
  switch (form % 6) {
    case 0:
      return head + "      token: " + secret + "\nconfig: {files: [a#b#c]}\n";
    case 1:
      return head + "      token: >-\n        " + one + "\n        " + two + "\n    other: 1\n";
    case 2:
      return head + "      token: |\n        " + one + "\n        " + two + "\n";
    case 3:
      return head + "      token: \"" + one + "\n        " + two + "\"\n";
    case 4:
      return "bootstrap: {serverConnector: {config: {token: " + one + "\n  " + two + ", addresses: []}}}\n";
    default:
      return "x: &t " + secret + "\n" + head + "      token: *t\n";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const corvane::fuzz::ScratchDir scratch("echo");
  static const bool log_ready = (corvane::fuzz::QuietAgentLog(scratch.path()), true);
  (void)log_ready;
  if (size == 0) return 0;
  const std::string path = scratch.path() + "/corvane-config-agent.yaml";
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool whole_file = data[0] >= 0x80;
  std::string text = input;
  if (!whole_file) {
    std::string secret;
    // In the flow form a comma or bracket would end the token and start
    // another entry, which the echo may show: the secret stays one value.
    const bool flow_form = data[0] % 6 == 4;
    for (char c : input) {
      if (c == '\n' || c == '\r' || c == '\0') continue;
      if (flow_form && std::string_view(",[]{}").find(c) != std::string_view::npos) continue;
      secret += c;
    }
    text = Placed(data[0], secret);
  }
  corvane::fuzz::PutFile(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const auto settings = args::LoadSettingsFile(path);
  if (!settings.echo) __builtin_trap();
  const std::string& token = settings.config.Token;
  if (token.empty()) return 0;
  // A token over lines is checked word by word below: its line breaks are in every echo.
  const bool one_line = token.find_first_of("\r\n") == std::string::npos;
  if (one_line && !ShowsAnyway(token) && settings.echo->find(token) != std::string::npos) __builtin_trap();
  if (whole_file) return 0;
  // The template's own words (keys, "config") may show; the token's others may not.
  const std::string bare = Placed(data[0], "");
  for (const auto& word : Words(token)) {
    if (ShowsAnyway(word) || bare.find(word) != std::string::npos) continue;
    if (settings.echo->find(word) != std::string::npos) __builtin_trap();
  }
  return 0;
}
