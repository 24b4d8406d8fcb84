// Registers every built-in plugin and the default loggers, once per process,
// before the first client context is built. The declaration is the public
// one, so that its definition is exported from the shared library too.
#pragma once

#include "corvane/api.h"  // RegisterBuiltinPlugins
