/*
 * Joins failure texts into one message: a count header, singular for exactly one, then a "\n\t* "
 * line per failure and a closing blank line.
 */
#include "corvane/base/aggregate_error.h"

#include <fmt/format.h>

namespace corvane {

std::string FormatAggregatedError(const std::vector<std::string>& failures) {
  std::string text =
      failures.size() == 1 ? std::string("1 error occurred:") : fmt::format("{} errors occurred:", failures.size());
  for (const std::string& failure : failures) {
    text += "\n\t* ";
    text += failure;
  }
  text += "\n\n";
  return text;
}

}  // namespace corvane
