// The async runtime now lives in its own module below engine and render
// (runtime/runtime.h); this header forwards to it.
#pragma once

#include "runtime/runtime.h"
