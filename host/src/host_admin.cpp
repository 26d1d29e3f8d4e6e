/*
 * Collects figures about the running process and its clients, and renders them as JSON, as text or
 * as one summary line. ReportSource::Report fills a HostReport by value; SeesEverything then
 * decides how much of it the caller may read, and ReportJson and ReportText apply that decision
 * through the same two filters, Visible and VisibleLibraries. HostAdminHandler ties these steps
 * together and hands the finished text over in a sealed memory file. SetServing has to run before
 * clients can load libraries, since the libraries mapped at that moment become the baseline of the
 * library filter.
 */
#include "host_admin.h"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>

#include "krel/platform/unique_fd.h"

#ifndef KREL_VERSION
#define KREL_VERSION "unknown"
#endif

namespace krel {
namespace host {

namespace {

// Returns -1 when the directory cannot be opened. The open listing holds a descriptor that appears
// in its own entries, so 12 numbered entries mean 11 descriptors in use otherwise.
int CountOwnFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the remaining names are descriptor numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the listing's own descriptor
}

long long ResidentBytes() {
  // The "e" in the mode sets close-on-exec, so a program started by another thread at this moment
  // does not inherit the stream.
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return -1;
  long long size = 0, resident = 0;
  // The fields are positional and count pages: total size first, then resident. 2560 resident
  // pages of 4096 bytes give 10485760 bytes.
  const int read = std::fscanf(statm, "%lld %lld", &size, &resident);
  std::fclose(statm);
  if (read != 2) return -1;
  return resident * static_cast<long long>(sysconf(_SC_PAGESIZE));
}

std::vector<std::string> SharedLibraries() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        // The main program is listed with an empty name and is left out, so the result holds only
        // shared objects.
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
          static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
        }
        // A value other than 0 would end the walk at this object.
        return 0;
      },
      &names);
  return names;
}

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would be formatted as ffffffc3;
    // the cast keeps it at two significant digits.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u > 0x7E) {
      // An escape takes six characters and the terminating zero, which fits in eight bytes.
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f", value);
  return text;
}

// The clients a viewer may see, and how many others there are.
std::vector<const ClientFigures*> Visible(const HostReport& report, uid_t viewer, bool everything, int* others) {
  // The pointers refer into report.stats.clients, so the report must outlive the returned vector
  // and stay unchanged meanwhile.
  std::vector<const ClientFigures*> shown;
  *others = 0;
  for (const ClientFigures& client : report.stats.clients) {
    if (everything || client.uid == viewer) {
      shown.push_back(&client);
    } else {
      ++*others;
    }
  }
  return shown;
}

// The libraries a viewer may see (all, or those the host had mapped when it
// began to serve), and how many others there are.
std::vector<const std::string*> VisibleLibraries(const HostReport& report, bool everything, int* others) {
  std::vector<const std::string*> shown;
  *others = 0;
  for (const std::string& library : report.libraries) {
    // Compares whole path strings. Before SetServing has run the set is empty, so a restricted
    // viewer gets no library names, only their count.
    if (everything || report.servingLibraries.count(library) != 0) {
      shown.push_back(&library);
    } else {
      ++*others;
    }
  }
  return shown;
}

// A null result tells the caller to print the command's number instead.
const char* CommandName(int command) { return command == kListenerCommand ? "listener" : nullptr; }

}  // namespace

// Uptime counts from construction, not from SetServing, and the steady clock keeps it unaffected
// by changes of the system time.
ReportSource::ReportSource(const HostStats* stats) : stats_(stats), started_(std::chrono::steady_clock::now()) {}

void ReportSource::SetServing(const std::string& socket, uid_t socketOwner, int workers) {
  MutexLock lock(&mu_);
  socket_ = socket;
  socketOwner_ = socketOwner;
  workers_ = workers;
  // The baseline is taken under the same lock as the other fields, so a concurrent Report sees
  // either none of this call's values or all of them.
  const std::vector<std::string> mapped = SharedLibraries();
  servingLibraries_ = std::set<std::string>(mapped.begin(), mapped.end());
}

HostReport ReportSource::Report() const {
  HostReport report;
  report.version = KREL_VERSION;
  report.pid = getpid();
  report.uptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  {
    // The lock covers only the copies. The two callbacks and the statistics snapshot below run
    // without it, so locks they may take are not nested inside mu_. The figures are therefore
    // gathered one after another and can differ slightly in time.
    MutexLock lock(&mu_);
    report.workers = workers_;
    report.socket = socket_;
    report.socketOwner = socketOwner_;
    report.servingLibraries = servingLibraries_;
  }
  report.hostUid = geteuid();
  report.callsInFlight = inFlight_ ? inFlight_() : 0;
  // Having a callback is what marks the host as isolated; an isolated host without clients still
  // reports true, with an empty map.
  if (workerProcesses_) {
    report.isolated = true;
    report.workerProcesses = workerProcesses_();
  }
  report.stats = stats_->Snapshot();
  report.openFds = CountOwnFds();
  report.rssBytes = ResidentBytes();
  report.libraries = SharedLibraries();
  return report;
}

// Until SetServing has run, socketOwner is 0 and the last test admits nobody beyond root.
bool SeesEverything(const HostReport& report, uid_t viewer) {
  return viewer == 0 || viewer == report.hostUid || viewer == report.socketOwner;
}

// The filter touches only the client and library lists. Totals and handler figures are the same
// for all viewers, and the hidden entries are still counted in other_clients and
// libraries_not_shown.
std::string ReportJson(const HostReport& report, uid_t viewer, bool everything) {
  int others = 0;
  const std::vector<const ClientFigures*> shown = Visible(report, viewer, everything, &others);
  int hiddenLibraries = 0;
  const std::vector<const std::string*> libraries = VisibleLibraries(report, everything, &hiddenLibraries);
  std::string out =
      "{\"version\": " + Json(report.version) + ", \"pid\": " + std::to_string(report.pid) +
      ", \"uptime_seconds\": " + Number(report.uptimeSeconds) + ", \"workers\": " + std::to_string(report.workers) +
      ", \"socket\": " + Json(report.socket) + ", \"isolation\": " + Json(report.isolated ? "client" : "none") +
      ", \"worker_processes\": " + std::to_string(report.workerProcesses.size()) +
      ", \"calls_in_flight\": " + std::to_string(report.callsInFlight) +
      ", \"calls_served\": " + std::to_string(report.stats.callsServed) +
      ", \"failures\": " + std::to_string(report.stats.failures) +
      ", \"refusals\": " + std::to_string(report.stats.refusals) +
      ", \"connections_accepted\": " + std::to_string(report.stats.connectionsAccepted) + ", \"clients\": [";
  for (size_t i = 0; i < shown.size(); ++i) {
    const ClientFigures& c = *shown[i];
    out += std::string(i == 0 ? "" : ", ") + "{\"pid\": " + std::to_string(c.pid) +
           ", \"uid\": " + std::to_string(c.uid) + ", \"connections\": " + std::to_string(c.connections) +
           ", \"in_flight\": " + std::to_string(c.inFlight) + ", \"calls\": " + std::to_string(c.calls) +
           ", \"failures\": " + std::to_string(c.failures) + ", \"refusals\": " + std::to_string(c.refusals);
    // The worker_pid key is left out, not set to null, when this client has no worker process in
    // the map.
    const auto worker = report.workerProcesses.find(c.pid);
    if (worker != report.workerProcesses.end()) out += ", \"worker_pid\": " + std::to_string(worker->second);
    out += "}";
  }
  out += "], \"other_clients\": " + std::to_string(others) + ", \"handlers\": [";
  for (size_t i = 0; i < report.stats.calls.size(); ++i) {
    const CallFigures& f = report.stats.calls[i];
    const char* name = CommandName(f.command);
    // The command field is a string for a command that has a name and a bare number otherwise.
    // Latencies are kept in microseconds and divided by 1000, so 1500 is printed as 1.500.
    out += std::string(i == 0 ? "" : ", ") + "{\"handler\": " + Json(f.handler) +
           ", \"command\": " + (name != nullptr ? Json(name) : std::to_string(f.command)) +
           ", \"calls\": " + std::to_string(f.calls) + ", \"failures\": " + std::to_string(f.failures) +
           ", \"latency_ms\": {\"p50\": " + Number(f.latency.PercentileMicros(0.5) / 1000) +
           ", \"p90\": " + Number(f.latency.PercentileMicros(0.9) / 1000) +
           ", \"p99\": " + Number(f.latency.PercentileMicros(0.99) / 1000) +
           ", \"max\": " + Number(static_cast<double>(f.latency.maxMicros()) / 1000) + "}}";
  }
  out += "], \"open_fds\": " + std::to_string(report.openFds) + ", \"rss_bytes\": " + std::to_string(report.rssBytes) +
         ", \"libraries\": [";
  for (size_t i = 0; i < libraries.size(); ++i) out += (i == 0 ? "" : ", ") + Json(*libraries[i]);
  return out + "], \"libraries_not_shown\": " + std::to_string(hiddenLibraries) + "}\n";
}

std::string ReportText(const HostReport& report, uid_t viewer, bool everything) {
  int others = 0;
  const std::vector<const ClientFigures*> shown = Visible(report, viewer, everything, &others);
  int hiddenLibraries = 0;
  const std::vector<const std::string*> libraries = VisibleLibraries(report, everything, &hiddenLibraries);
  // One buffer is reused for the formatted lines; snprintf cuts a longer line at 511 characters
  // and still terminates it. Library paths are appended to the string directly.
  char line[512];
  std::string out;
  std::snprintf(line, sizeof(line),
                "krel-host %s, pid %d, up %.0f s, %d workers, socket %s\n"
                "calls: %" PRIu64 " served, %" PRIu64 " failed, %" PRIu64
                " refused, %d in flight\n"
                "descriptors: %d open; resident memory: %lld KiB\n",
                report.version.c_str(), static_cast<int>(report.pid), report.uptimeSeconds, report.workers,
                report.socket.c_str(), report.stats.callsServed, report.stats.failures, report.stats.refusals,
                report.callsInFlight, report.openFds, report.rssBytes / 1024);
  out += line;
  if (report.isolated) {
    std::snprintf(line, sizeof(line), "isolation: client, %zu worker processes\n", report.workerProcesses.size());
    out += line;
  }
  // The count covers shown and hidden clients: 2 shown and 3 others print "clients: 5 (3 of other
  // users not shown)". The temporary string behind c_str() lives until snprintf returns.
  std::snprintf(line, sizeof(line), "clients: %zu%s\n", shown.size() + static_cast<size_t>(others),
                others > 0 ? (" (" + std::to_string(others) + " of other users not shown)").c_str() : "");
  out += line;
  for (const ClientFigures* c : shown) {
    std::snprintf(line, sizeof(line),
                  "  pid %d uid %u: %d connections, %d in flight, %" PRIu64 " calls, %" PRIu64 " failed, %" PRIu64
                  " refused",
                  static_cast<int>(c->pid), static_cast<unsigned>(c->uid), c->connections, c->inFlight, c->calls,
                  c->failures, c->refusals);
    out += line;
    const auto worker = report.workerProcesses.find(c->pid);
    if (worker != report.workerProcesses.end()) out += "; worker process " + std::to_string(worker->second);
    out += "\n";
  }
  out += "handlers:\n";
  for (const CallFigures& f : report.stats.calls) {
    const char* name = CommandName(f.command);
    std::snprintf(line, sizeof(line),
                  "  %s %s: %" PRIu64 " calls, %" PRIu64 " failed; ms p50 %.3f p90 %.3f p99 %.3f max %.3f\n",
                  f.handler.c_str(), name != nullptr ? name : std::to_string(f.command).c_str(), f.calls, f.failures,
                  f.latency.PercentileMicros(0.5) / 1000, f.latency.PercentileMicros(0.9) / 1000,
                  f.latency.PercentileMicros(0.99) / 1000, static_cast<double>(f.latency.maxMicros()) / 1000);
    out += line;
  }
  out += hiddenLibraries > 0 ? "libraries (" + std::to_string(hiddenLibraries) + " loaded for clients, not shown):\n"
                             : std::string("libraries:\n");
  for (const std::string* library : libraries) out += "  " + *library + "\n";
  return out;
}

// Takes no viewer and applies no filter, because it gives only totals: no pid, uid or path of a
// client appears in it.
std::string ReportSummary(const HostReport& report) {
  int connections = 0;
  for (const ClientFigures& client : report.stats.clients) connections += client.connections;
  char line[256];
  std::snprintf(line, sizeof(line),
                "up %.0f s, %d workers, %zu clients on %d connections, %d calls in flight, %" PRIu64
                " calls served, %" PRIu64 " failed, %" PRIu64 " refused, %d descriptors, %lld KiB resident",
                report.uptimeSeconds, report.workers, report.stats.clients.size(), connections, report.callsInFlight,
                report.stats.callsServed, report.stats.failures, report.stats.refusals, report.openFds,
                report.rssBytes / 1024);
  return line;
}

int HostAdminHandler::ExecuteFor(const Peer& caller, int command, const std::vector<rpc::RpcHandle>& inputs,
                                 std::vector<rpc::RpcHandle>& outputs) {
  // Rejected with 1 before Report runs, so a malformed request costs no walk through /proc.
  if (!inputs.empty() || (command != kAdminStatusJson && command != kAdminStatusText)) return 1;
  const HostReport report = source_->Report();
  // The decision comes from the same report that is then rendered, so the rights and the contents
  // belong to one snapshot.
  const bool everything = SeesEverything(report, caller.uid);
  return Answer(command == kAdminStatusJson ? ReportJson(report, caller.uid, everything)
                                            : ReportText(report, caller.uid, everything),
                outputs);
}

int HostAdminHandler::Execute(int pid, int command, const std::vector<rpc::RpcHandle>& inputs,
                              std::vector<rpc::RpcHandle>& outputs) {
  Peer nobody;  // no uid owns the socket: -1 is nobody's
  nobody.pid = pid;
  nobody.uid = static_cast<uid_t>(-1);
  return ExecuteFor(nobody, command, inputs, outputs);
}

// Puts the text into a new memory file and appends its handle to outputs. On failure it returns 1
// and leaves outputs as it was.
int HostAdminHandler::Answer(const std::string& text, std::vector<rpc::RpcHandle>& outputs) {
  // Without MFD_ALLOW_SEALING the file would start out sealed against further seals and the
  // F_ADD_SEALS call below would be refused.
  UniqueFd region(memfd_create("krel-host-status", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // The handle carries a 32-bit size, so a longer text could not be described by it.
  if (!region.valid() || text.size() > UINT32_MAX) return 1;
  size_t written = 0;
  while (written < text.size()) {
    // Writing at explicit offsets leaves the file position at 0 for a receiver that uses read. A
    // short write resumes where it stopped: after 4096 of 10000 bytes, the next call writes 5904
    // from offset 4096.
    const ssize_t n = pwrite(region.get(), text.data() + written, text.size() - written, static_cast<off_t>(written));
    // An interrupted write is repeated. A result of 0 counts as failure, since retrying it could
    // loop forever.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return 1;
    }
    written += static_cast<size_t>(n);
  }
  // Sealing comes after the last write because F_SEAL_WRITE refuses further ones. The size seals
  // also keep a mapping of the region valid: nobody can shrink the file under a reader.
  fcntl(region.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  // release() passes the descriptor on to the handle; from here on DestroyFd is what closes it.
  outputs.push_back(rpc::RpcHandle{region.release(), static_cast<uint32_t>(text.size())});
  return 0;
}

int HostAdminHandler::DestroyFd(std::vector<rpc::RpcHandle>& handles) {
  for (rpc::RpcHandle& handle : handles) {
    if (handle.fd >= 0) close(handle.fd);
  }
  // Emptying the vector keeps a second call from closing descriptor numbers that may have been
  // reused by then.
  handles.clear();
  return 0;
}

}  // namespace host
}  // namespace krel
