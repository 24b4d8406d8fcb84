// Why a release could not be had, in the words an operator acts on: the
// centre unreachable (connection refused, time-out), the token refused, the
// file or group not found, refused by the centre's policy or by the file's check.
//
//   log.Errorf("config file {} could not be fetched: {}", key, DescribeFetchFailure(file->GetLastFetchFailure()));
#pragma once

#include <string>
#include <string_view>

#include "agent/persistence/file_output.h"
#include "corvane/config_file.h"

namespace corvane::agent::subscribe {

// "centre unreachable: dial ...: Connection refused", "unauthorized (401000): the
// centre refuses the token", "time-out: ...", "not found on the centre (...)".
// A failure that did not fail gives "no release received".
std::string DescribeFetchFailure(const FetchFailure& failure);

// The innermost words of a library failure text: the connection layer's
// "fail to connect to ..., because dial ...: Connection refused" gives "dial ...: Connection refused".
std::string ShortCause(std::string_view text);

// Why a write did not land: "refused by its check command" or "not written (see the log)".
std::string DescribeWriteOutcome(persistence::WriteOutcome outcome);

}  // namespace corvane::agent::subscribe
