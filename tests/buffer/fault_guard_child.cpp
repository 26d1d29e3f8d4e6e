// A fresh process for the fault guard tests: it sets up the SIGBUS disposition
// the test names (before the guard installs itself), survives one guarded
// fault, then takes a SIGBUS the guard must not swallow.
//
//   fault_guard_child default   no handler of its own: SIGBUS from a plain
//                               mapping must end the process as SIGBUS does
//   fault_guard_child plain     a plain (sa_handler) handler that exits 42
//   fault_guard_child siginfo   an SA_SIGINFO handler that exits 43 when it
//                               got the faulting address, 44 otherwise
//   fault_guard_child sent      no handler; raise(SIGBUS) must end it
//
// Prints "guarded <byte>" once the guarded fault read <byte> (0 expected).
// Exits 2 when something before the final fault went wrong. Single-threaded;
// its regions and mappings end with the process.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "krel/buffer/buffer_factory.h"
#include "krel/buffer/fault_guard.h"

namespace {

// Where the last fault must hit, for the SA_SIGINFO handler. A lock-free
// atomic is what a signal handler may read; the signal fence after the store
// keeps the compiler from moving the store past the faulting read.
std::atomic<void*> g_expectedAddress{nullptr};
static_assert(std::atomic<void*>::is_always_lock_free, "read from a signal handler");

void PlainHandler(int) { _exit(42); }

void SiginfoHandler(int, siginfo_t* info, void*) {
  _exit(info->si_addr == g_expectedAddress.load(std::memory_order_relaxed) ? 43 : 44);
}

int Fail(const char* what) {
  std::fprintf(stderr, "fault_guard_child: %s\n", what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: fault_guard_child default|plain|siginfo|sent");
  const std::string mode = argv[1];
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  sigemptyset(&action.sa_mask);
  if (mode == "plain") {
    action.sa_handler = PlainHandler;
    if (sigaction(SIGBUS, &action, nullptr) != 0) return Fail("sigaction");
  } else if (mode == "siginfo") {
    action.sa_sigaction = SiginfoHandler;
    action.sa_flags = SA_SIGINFO;
    if (sigaction(SIGBUS, &action, nullptr) != 0) return Fail("sigaction");
  } else if (mode != "default" && mode != "sent") {
    return Fail("unknown mode");
  }

  // A guarded fault first: the guard installs itself here, and survives it.
  const long page = sysconf(_SC_PAGESIZE);
  int guardedFd = memfd_create("guarded", MFD_CLOEXEC);
  if (guardedFd < 0 || ftruncate(guardedFd, 4 * page) != 0) return Fail("guarded region");
  krel::NativeHandle handle{guardedFd, static_cast<int32_t>(4 * page), 0};
  std::shared_ptr<krel::INeuralNetworkBuffer> buffer;
  if (KREL_CreateNeuralNetworkBufferFromHandle(handle, {1, 1, 1, static_cast<int32_t>(4 * page)},
                                               static_cast<int32_t>(krel::ElementType::UINT8), buffer) != 0) {
    return Fail("guarded buffer");
  }
  static_cast<uint8_t*>(buffer->Data())[3 * page] = 7;
  if (ftruncate(guardedFd, 0) != 0) return Fail("shrink");
  const int byte = static_cast<volatile uint8_t*>(buffer->Data())[3 * page];
  std::printf("guarded %d\n", byte);
  std::fflush(stdout);

  if (mode == "sent") {
    raise(SIGBUS);
    return Fail("survived a sent SIGBUS");
  }
  // Then one the guard knows nothing of: a plain mapping of a shrunk region.
  int plainFd = memfd_create("plain", MFD_CLOEXEC);
  if (plainFd < 0 || ftruncate(plainFd, page) != 0) return Fail("plain region");
  void* plain = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, plainFd, 0);
  if (plain == MAP_FAILED) return Fail("plain mapping");
  if (ftruncate(plainFd, 0) != 0) return Fail("shrink");
  g_expectedAddress.store(static_cast<uint8_t*>(plain) + 16, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int lost = static_cast<volatile uint8_t*>(plain)[16];
  std::printf("unguarded %d\n", lost);
  return Fail("survived an unguarded SIGBUS");
}
