// A test engine whose library crashes while it is being loaded: a static
// constructor raises SIGSEGV (with its default action, so no sanitizer's
// handler takes it). Only hosts that run engines in worker processes load
// it; its one service type, CrashOnLoad, is never created.
//
// Threading and descriptors: none.
#include <signal.h>

#include <memory>

#include "krel/engine_adapter.h"
#include "krel/export.h"

namespace {

__attribute__((constructor)) void CrashWhileLoading() {
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
}

}  // namespace

extern "C" KREL_EXPORT void Create_CrashOnLoad(std::shared_ptr<krel::IEngineAdapter>& adapter) { adapter.reset(); }
