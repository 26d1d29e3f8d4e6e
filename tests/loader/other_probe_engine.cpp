// A second library for the loader tests: the probe symbol with another answer,
// so that a test can tell which of two libraries a loader reached.
#include "krel/export.h"

extern "C" KREL_EXPORT int KrelLoaderProbe() { return 7; }
