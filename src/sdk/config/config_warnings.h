// Warnings of the configuration checks. The tree has no logger of its own: the
// client context points this at the client library's base log at start-up.
// Until then warnings are dropped.
#pragma once

#include <functional>
#include <string_view>

namespace corvane {

using ConfigWarningHandler = std::function<void(std::string_view message)>;

// Set once at start-up, before trees are checked; an empty handler drops warnings.
void SetConfigWarningHandler(ConfigWarningHandler handler);
void WarnConfig(std::string_view message);

}  // namespace corvane
