/*
 * Checks metric and label names, escapes text and formats sample values for the Prometheus text
 * format, and keeps gauge families in a registry that renders them. RegisterGauge checks names
 * without any lock, then inserts the family under the registry's writer lock. Callers then Set or
 * Remove series on the returned family under that family's own lock. Render takes the registry's
 * reader lock and has each family append its HELP, TYPE and sample lines, so a family's lock is
 * taken inside the registry's.
 */
#include "sdk/plugins/statreporter/prometheus/exposition.h"

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "corvane/base/mutex.h"

namespace corvane::prometheus {
namespace {

// A colon is accepted only when the caller allows it: metric names pass true, label names pass
// false.
bool IsNameStart(char c, bool colon_allowed) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon_allowed && c == ':');
}

// The first character must be a letter, an underscore or an allowed colon, and later ones may also
// be digits, so "2xx" fails, "x2" passes and an empty name fails.
bool IsValidName(std::string_view name, bool colon_allowed) {
  if (name.empty() || !IsNameStart(name.front(), colon_allowed)) return false;
  for (char c : name.substr(1)) {
    if (!IsNameStart(c, colon_allowed) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  // Names starting with "__" are reserved for the server's own use.
  return IsValidName(name, false) && !name.starts_with("__");
}

// Backslash and newline always; the double quote only inside a quoted label value.
std::string Escape(std::string_view text, bool quoted) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quoted) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return Escape(value, true); }

std::string EscapeHelp(std::string_view help) { return Escape(help, false); }

// NaN and the infinities get the spellings the format uses; finite values use fmt's shortest
// round-trip form, so 3.0 gives "3" and 0.1 gives "0.1".
std::string FormatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

GaugeFamily::GaugeFamily(std::string name, std::string help, std::vector<std::string> label_names)
    : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}

// A wrong count is dropped before locking, so every stored key has exactly label_names_.size()
// entries, which Render relies on when it indexes label_names_[i].
void GaugeFamily::Set(const std::vector<std::string>& label_values, double value) {
  if (label_values.size() != label_names_.size()) return;
  WriterMutexLock lock(mu_);
  // The whole vector of values is the map key, so setting the same values again overwrites the
  // sample.
  series_[label_values] = value;
}

void GaugeFamily::Remove(const std::vector<std::string>& label_values) {
  WriterMutexLock lock(mu_);
  series_.erase(label_values);
}

std::size_t GaugeFamily::SeriesCount() const {
  ReaderMutexLock lock(mu_);
  return series_.size();
}

void GaugeFamily::Render(std::string& out, const std::pair<std::string, std::string>* extra) const {
  // Written before the lock from constant fields, so a family without series still gets both
  // lines.
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} gauge\n", name_, EscapeHelp(help_), name_);
  ReaderMutexLock lock(mu_);
  for (const auto& [values, value] : series_) {
    out += name_;
    // Braces appear only when there is at least one label: with the extra label ("pod", "a") and
    // the single value "x" under the name "k", the line reads name{pod="a",k="x"} followed by the
    // value.
    if (!values.empty() || extra != nullptr) {
      out += '{';
      if (extra != nullptr) {
        fmt::format_to(std::back_inserter(out), "{}=\"{}\"", extra->first, EscapeLabelValue(extra->second));
        if (!values.empty()) out += ',';
      }
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        fmt::format_to(std::back_inserter(out), "{}=\"{}\"", label_names_[i], EscapeLabelValue(values[i]));
      }
      out += '}';
    }
    out += ' ';
    out += FormatSampleValue(value);
    out += '\n';
  }
}

Result<std::shared_ptr<GaugeFamily>> ExpositionRegistry::RegisterGauge(std::string name, std::string help,
                                                                       std::vector<std::string> label_names) {
  // Every check runs before the lock, so a rejected name never touches families_.
  if (!IsValidName(name, true)) return Fail(fmt::format("invalid metric name \"{}\"", name));
  std::set<std::string> seen;
  for (const auto& label : label_names) {
    if (!IsValidLabelName(label)) return Fail(fmt::format("invalid label name \"{}\" in {}", label, name));
    // insert reports false for a name already seen, so {"a","b","a"} fails on the third entry.
    if (!seen.insert(label).second) return Fail(fmt::format("duplicate label name \"{}\" in {}", label, name));
  }
  WriterMutexLock lock(mu_);
  // Checked under the writer lock, so two concurrent registrations of one name cannot both
  // succeed.
  if (families_.contains(name))
    return Fail(fmt::format("duplicate metrics collector registration attempted: {}", name));
  auto family = std::make_shared<GaugeFamily>(name, std::move(help), std::move(label_names));
  families_.emplace(std::move(name), family);
  return family;
}

std::string ExpositionRegistry::Render() const {
  std::string out;
  ReaderMutexLock lock(mu_);
  for (const auto& [name, family] : families_) family->Render(out);
  return out;
}

std::string ExpositionRegistry::Render(const std::string& label, const std::string& value) const {
  const std::pair<std::string, std::string> extra{label, value};
  std::string out;
  ReaderMutexLock lock(mu_);
  // The extra pair lives on this stack frame and families only read it while rendering.
  for (const auto& [name, family] : families_) family->Render(out, &extra);
  return out;
}

}  // namespace corvane::prometheus
