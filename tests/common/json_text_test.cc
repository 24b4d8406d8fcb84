#include "common/json_text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// One input with its expected output in each of the two styles.
struct EscapeCase {
  std::string input;
  std::string standard;
  std::string structured_log;
};

TEST(JsonString, EscapesLikeThePeersExpect) {
  const EscapeCase cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")", R"("l1\nl2\r\t")"},
      {"\b\f\x01\x1f", R"("\b\f\u0001\u001f")", R"("\u0008\u000c\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"中文", "\"中文\"", "\"中文\""},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an overlong
      // form and an encoded surrogate each become U+FFFD escapes byte by byte.
      {"a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string standard, log;
    AppendJsonString(standard, c.input, JsonStringStyle::kStandard);
    AppendJsonString(log, c.input, JsonStringStyle::kStructuredLog);
    EXPECT_EQ(standard, c.standard) << c.input;
    EXPECT_EQ(log, c.structured_log) << c.input;
  }
}

TEST(WriteJson, CompactAndIndentedForms) {
  // ordered_json keeps insertion order, so "z" is written before "a" in both forms.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["z"] = "1";
  value["a"] = nlohmann::ordered_json::object();
  value["a"]["n"] = 5;
  value["a"]["b"] = true;
  value["list"] = nlohmann::ordered_json::array();
  value["empty"] = nlohmann::ordered_json::object();

  EXPECT_EQ(WriteJson(value), R"({"z":"1","a":{"n":5,"b":true},"list":[],"empty":{}})");
  EXPECT_EQ(WriteJson(value, "    "),
            "{\n"
            "    \"z\": \"1\",\n"
            "    \"a\": {\n"
            "        \"n\": 5,\n"
            "        \"b\": true\n"
            "    },\n"
            "    \"list\": [],\n"
            "    \"empty\": {}\n"
            "}");
  // An empty object stays {} with no line break even when an indent is given, just as the empty
  // members inside value do.
  EXPECT_EQ(WriteJson(nlohmann::ordered_json::object(), "    "), "{}");
}

}  // namespace
}  // namespace corvane
