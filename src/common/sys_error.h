// Error texts for failed system calls: "<operation> <path>: <reason>".
#pragma once

#include <cstring>
#include <string>

#include "corvane/base/result.h"

namespace corvane {

inline Error SysError(const std::string& operation, const std::string& path, int err) {
  return Error(operation + " " + path + ": " + std::strerror(err));
}

}  // namespace corvane
