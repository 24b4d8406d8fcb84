// Registers every built-in plugin and the default loggers, once per process,
// before the first client context is built.
#pragma once

namespace corvane {

void RegisterBuiltinPlugins();

}  // namespace corvane
