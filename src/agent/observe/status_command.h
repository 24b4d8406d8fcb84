// `corvane-config-agent status`: every mirrored file as a table, asked of the
// running agent's /status, or read from the data directory's snapshots when
// no agent answers. Exit status 0 when every file is in step, 1 when any is
// failing or pending, 2 for bad flags, 3 when neither source could be read.
//
//   corvane-config-agent status [-metrics-address host:port] [-config file] [-data-dir dir]
#pragma once

#include <string>
#include <vector>

namespace corvane::agent::observe {

// `args`: what follows "status" on the command line.
int RunStatusCommand(const std::string& program, const std::vector<std::string>& args);

}  // namespace corvane::agent::observe
