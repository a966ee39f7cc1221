#ifndef KORVANTA_RUNTIME_ERROR_H_
#define KORVANTA_RUNTIME_ERROR_H_

// `Error`, `Result` and `fail`: defined below the runtime, in the detection
// library, which returns them too and must not include anything above it.
#include "detect/error.h"  // IWYU pragma: export

#endif  // KORVANTA_RUNTIME_ERROR_H_
