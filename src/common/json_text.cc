/*
 * Renders nlohmann::ordered_json values as JSON text, using the project's own string escaping
 * rather than the library's. WriteJson starts a recursive WriteValue walk at depth zero:
 * containers recurse once per member, strings go through AppendJsonString, and other scalars use
 * the library's dump. AppendJsonString handles ASCII bytes in place and hands any byte of 0x80 or
 * more to the UTF-8 decoder.
 */
#include "common/json_text.h"

#include "common/utf8.h"

namespace corvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendControlEscape(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void WriteValue(std::string& out, const nlohmann::ordered_json& value, std::string_view indent, int depth);

void NewLine(std::string& out, std::string_view indent, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out += indent;
}

void WriteValue(std::string& out, const nlohmann::ordered_json& value, std::string_view indent, int depth) {
  using Type = nlohmann::ordered_json::value_t;
  // An empty indent selects compact output, with no newlines and no blank after ':'.
  const bool pretty = !indent.empty();
  switch (value.type()) {
    case Type::object: {
      // Empty containers return before any newline, so they print as {} even when indented.
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        if (pretty) NewLine(out, indent, depth + 1);
        AppendJsonString(out, key, JsonStringStyle::kStandard);
        out += pretty ? ": " : ":";
        WriteValue(out, member, indent, depth + 1);
      }
      if (pretty) NewLine(out, indent, depth);
      out += '}';
      return;
    }
    case Type::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (pretty) NewLine(out, indent, depth + 1);
        WriteValue(out, element, indent, depth + 1);
      }
      if (pretty) NewLine(out, indent, depth);
      out += ']';
      return;
    }
    case Type::string:
      AppendJsonString(out, value.get_ref<const std::string&>(), JsonStringStyle::kStandard);
      return;
    default:
      out += value.dump();  // numbers, booleans and null need no escaping
      return;
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text, JsonStringStyle style) {
  const bool standard = style == JsonStringStyle::kStandard;
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          if (standard)
            out += "\\b";
          else
            AppendControlEscape(out, c);
          break;
        case '\f':
          if (standard)
            out += "\\f";
          else
            AppendControlEscape(out, c);
          break;
        case '<':
        case '>':
        case '&':
          if (standard)
            AppendControlEscape(out, c);
          else
            out += static_cast<char>(c);
          break;
        default:
          if (c < 0x20)
            AppendControlEscape(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The decoder reports the rune and how many bytes to step over; valid runes are copied as
    // their original bytes.
    const auto [rune, size] = DecodeUtf8Rune(text.substr(i));
    if (rune == kInvalidRune) {
      out += "\\ufffd";
    } else if (standard && (rune == 0x2028 || rune == 0x2029)) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

std::string WriteJson(const nlohmann::ordered_json& value, std::string_view indent) {
  std::string out;
  WriteValue(out, value, indent, 0);
  return out;
}

}  // namespace corvane
