/*
 * Keeps one process-wide warning handler in a function-local static and calls it for each warning
 * when one is set.
 */
#include "sdk/config/config_warnings.h"

#include <utility>

namespace corvane {
namespace {

ConfigWarningHandler& Handler() {
  static ConfigWarningHandler handler;
  return handler;
}

}  // namespace

void SetConfigWarningHandler(ConfigWarningHandler handler) { Handler() = std::move(handler); }

void WarnConfig(std::string_view message) {
  if (const auto& handler = Handler()) handler(message);
}

}  // namespace corvane
