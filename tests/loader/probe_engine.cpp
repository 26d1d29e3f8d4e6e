// A minimal library for the loader tests: one plain C symbol to resolve.
#include "krel/export.h"

extern "C" KREL_EXPORT int KrelLoaderProbe() { return 42; }
