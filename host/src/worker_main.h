// The worker mode of krel-host (`--isolate=client`, worker_process.h): the
// process the host starts for one client. It loads the handler libraries
// and serves the client's connections that the host hands it on its channel
// (descriptor 3) with the host's own serving classes (worker_loop.h): it
// reads the calls, runs them on its I/O thread or pool as calls of the
// client's pid, and answers them and sends the handlers' events on the
// client's socket itself. Its figures and the ledger of its calls in flight
// live in the region the host gave it (descriptor 4, worker_region.h).
// Before it loads anything it enters its sandbox (worker_sandbox.h): the
// worker user of "--user UID --group GID" when given, no capabilities, the
// system call filter unless --worker-seccomp=off. At the channel's end it
// runs OnClientDie(client pid) on every handler and exits 0. Its command line is the host's own business
// (WorkerProcess::Spawn writes it); it is not part of `krel-host --help`.
//
// Threading: RunWorker runs on the process's main thread, which reads the
// channel; the I/O thread, its standby and the pool are as in the host.
// Descriptors: request descriptors are closed after their call, reply
// descriptors go to the handler's DestroyFd once sent, as in the host.
#ifndef KREL_HOST_SRC_WORKER_MAIN_H_
#define KREL_HOST_SRC_WORKER_MAIN_H_

namespace krel {
namespace host {

// The first argument that selects the worker mode.
constexpr char kWorkerModeFlag[] = "--as-worker";
// The argument after which the worker's command line carries host flags.
constexpr char kWorkerOptionsMark[] = "--";
// The worker's end of the channel.
constexpr int kWorkerChannelFd = 3;

// Whether `argv` asks for the worker mode.
bool IsWorkerInvocation(int argc, char** argv);

// The worker's main: the process's exit status.
int RunWorker(int argc, char** argv);

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_WORKER_MAIN_H_
