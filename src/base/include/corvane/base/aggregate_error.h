// The one text form of a list of failures, used by every check that collects
// problems instead of stopping at the first:
//   "1 error occurred:\n\t* a\n\n" or "N errors occurred:\n\t* a\n\t* b\n\n".
#pragma once

#include <string>
#include <vector>

#include "corvane/base/export.h"

namespace corvane {

CORVANE_EXPORT std::string FormatAggregatedError(const std::vector<std::string>& failures);

}  // namespace corvane
