// The worker mode of krel-host (`--isolate=client`, worker_process.h): the
// process the host starts for one client. It loads the handler libraries,
// serves the calls that arrive on its channel (descriptor 3) on a pool of
// threads as calls of the client's pid (through the RequestRunner the
// host's dispatcher runs its calls with), sends the handlers' events back
// on the channel, and at the channel's end runs OnClientDie(client pid) on
// every handler and exits 0. Its command line is the host's own business
// (WorkerProcess::Spawn writes it); it is not part of `krel-host --help`.
//
// Threading: RunWorker runs on the process's main thread, which reads the
// channel; calls run on the worker's pool and send their answers themselves
// (one record per message, so sends from several threads do not mix).
// Descriptors: the channel is never closed before the process exits, so a
// listener kept by an engine never writes to a recycled number; request
// descriptors are closed after their call, reply descriptors go to the
// handler's DestroyFd once sent.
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
