// JSON text exactly as the system's peers and stored files expect it.
//
// Two escaping styles exist in the formats we write:
//  - kStandard: the escaping of the standard JSON encoder used for snapshots,
//    cache files and event bodies: '<', '>', '&', U+2028 and U+2029 become
//    \u escapes, \b \f \n \r \t use their short escapes, other control
//    characters \u00xx, and every invalid UTF-8 byte becomes \ufffd.
//  - kStructuredLog: the escaping of structured log fields: only '"', '\\'
//    and control characters are escaped (\n \r \t short, others \u00xx);
//    invalid UTF-8 becomes \ufffd.
//
// WriteJson renders an nlohmann::ordered_json value in kStandard style, compact
// (no blanks) or indented by a given string per level, with members in the
// value's own order and {} / [] for empty containers.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace corvane {

enum class JsonStringStyle { kStandard, kStructuredLog };

// Appends `text` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view text, JsonStringStyle style);

// Compact when `indent` is empty; otherwise one member per line, each level indented by `indent`.
std::string WriteJson(const nlohmann::ordered_json& value, std::string_view indent = {});

}  // namespace corvane
