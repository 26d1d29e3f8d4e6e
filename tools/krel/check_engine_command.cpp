// krel check-engine (check_engine_command.h).
#include "check_engine_command.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "cli_args.h"
#include "commands.h"
#include "elf_exports.h"
#include "image_io.h"
#include "krel/client/engine_client.h"
#include "krel/client/tensor_regions.h"
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "private_host.h"
#include "service_transport.h"
#include "session.h"
#include "tool_paths.h"

namespace krel {
namespace cli {

namespace {

// Also sets the host's worker count and its per-client call limit in StartHost, so all the threads
// can be inside the engine at once. With the next constant it makes 8 x 200 = 1600 calls.
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 200;
// The limit for a single call. When it runs out the call fails with kTimeout, which HostEnded
// treats like a lost connection.
constexpr std::chrono::seconds kCallTimeout{20};
// How long "resources" waits for the counts to come back (--settle).
constexpr double kDefaultSettleSeconds = 5;
// How long a host whose connection went may take to exit.
constexpr std::chrono::seconds kExitLimit{30};

// The text repeats values defined elsewhere: the thread and call counts, the default settle time,
// and the size of TestPattern. Change them together.
const char kCheckHelp[] =
    "Usage: krel check-engine --lib PATH --type TYPE [--config K=V]... [--param K=V]...\n"
    "                         [--input IMAGE] [--expect KEY]... [--settle SECONDS] [--json]\n"
    "\n"
    "Runs the engine under a krel-host of its own (a private socket, stopped\n"
    "afterwards) through the checklist of the engine contract and prints one\n"
    "line per check, PASS or FAIL and why, then a summary:\n"
    "\n"
    "  creator         Create_TYPE exists and makes an adapter\n"
    "  init            Init accepts the --config entries\n"
    "  init-empty      Init refuses an empty configuration, or accepts it (needs none)\n"
    "  process         Process with a valid input succeeds (and its reply holds\n"
    "                  every --expect KEY)\n"
    "  no-description  Process without \"inputDescription\" fails cleanly\n"
    "  short-tensor    Process with a tensor smaller than described fails cleanly\n"
    "  zero-tensors    Process with a description but no tensor fails cleanly\n"
    "  deinit          Deinit succeeds and a Process after it fails cleanly\n"
    "  threads         8 threads x 200 Process calls answer what one call answers\n"
    "                  (and that holds every --expect KEY)\n"
    "  resources       the host's descriptors and memfd mappings are back to their\n"
    "                  baseline once every service is destroyed; if not, what was\n"
    "                  left (descriptor targets, memfd names) and how much per call\n"
    "  exports         the library exports Create_TYPE and nothing else\n"
    "  events          events the engine sends reach the client\n"
    "\n"
    "\"Cleanly\": the call fails and the host lives on. A check that ends the host\n"
    "fails with its status, and a new host runs the checks after it.\n"
    "\n"
    "The input is IMAGE read as BGR888 (default: a 96x64 BGR888 test pattern),\n"
    "its description in \"inputDescription\".\n"
    "\n"
    "Options:\n"
    "  --lib PATH        the engine library\n"
    "  --type TYPE       its service type\n"
    "  --config K=V      an entry of the Init configuration; repeatable\n"
    "  --param K=V       an entry of every Process parameter Context; repeatable\n"
    "  --input IMAGE     the valid input\n"
    "  --expect KEY      a key every successful Process reply must hold; repeatable\n"
    "  --settle SECONDS  how long resources waits for the counts to come back to\n"
    "                    the baseline after the last destroy (default 5)\n"
    "  --json            one JSON object instead of the lines\n"
    "  --help            this text\n"
    "\n"
    "Exit codes: 0 every check passed, 1 a check failed (or the host could not\n"
    "start), 2 usage error.\n";

// Built throughout with braces in the order name, passed, detail, so a new field belongs at the
// end. `passed` starts as false, so a line counts as passed only when a check says so.
struct CheckLine {
  std::string name;
  bool passed = false;
  std::string detail;
};

// What "resources" compares: the host's open descriptors and its mappings of
// memfd regions (client tensors, reply and event regions), each also by what
// it is, for the report of a leak.
struct ResourceCount {
  // The two totals decide whether the check passes; the maps only explain a failure.
  size_t descriptors = 0;
  size_t memfdMappings = 0;
  std::map<std::string, size_t> targets;       // descriptors by DescriptorTarget
  std::map<std::string, size_t> mappedMemfds;  // memfd mappings by "memfd:NAME"
};

// What a descriptor is, from the link in /proc/PID/fd: "memfd:NAME" for a
// memfd region, "socket" or "pipe" without the inode, else the link as it
// reads ("anon_inode:[eventfd]", a file's path).
std::string DescriptorTarget(const std::string& link) {
  const std::string deleted = " (deleted)";
  // "/memfd:frame (deleted)" becomes "memfd:frame": the slash goes here and the suffix below, so
  // that regions of the same name count as one kind.
  if (link.rfind("/memfd:", 0) == 0) {
    std::string name = link.substr(1);
    if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
      name.resize(name.size() - deleted.size());
    }
    return name;
  }
  for (const char* kind : {"socket:[", "pipe:["}) {
    // Drops the ":[" with the inode, so "socket:[1234]" gives "socket". Inodes differ from socket
    // to socket, and keeping them would make each one a kind of its own that never matches the
    // baseline.
    if (link.rfind(kind, 0) == 0) return std::string(kind, std::strlen(kind) - 2);
  }
  return link;
}

// Reads another process's /proc entries while it runs, so the result is a snapshot. It is nullopt
// when either source cannot be opened, for instance because the process has gone.
std::optional<ResourceCount> CountResources(pid_t pid) {
  ResourceCount count;
  const std::string proc = "/proc/" + std::to_string(pid);
  DIR* fds = ::opendir((proc + "/fd").c_str());
  if (fds == nullptr) return std::nullopt;
  while (const dirent* entry = ::readdir(fds)) {
    // Skips "." and "..", which are directory entries and not descriptors.
    if (entry->d_name[0] == '.') continue;
    ++count.descriptors;
    char link[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    const ssize_t length = ::readlink((proc + "/fd/" + entry->d_name).c_str(), link, sizeof(link) - 1);
    // A descriptor closed between readdir and readlink is counted, unnamed.
    ++count.targets[length > 0 ? DescriptorTarget(std::string(link, static_cast<size_t>(length))) : "?"];
  }
  ::closedir(fds);
  std::ifstream maps(proc + "/maps");
  if (!maps) return std::nullopt;
  for (std::string line; std::getline(maps, line);) {
    // Each matching line counts, so a region mapped twice adds two. The text from "/memfd:"
    // onwards has the form DescriptorTarget expects, which gives mappings and descriptors the same
    // names.
    const size_t at = line.find("/memfd:");
    if (at == std::string::npos) continue;
    ++count.memfdMappings;
    ++count.mappedMemfds[DescriptorTarget(line.substr(at))];
  }
  return count;
}

// "N per call", "about N per call" or "about 1 per N calls": `growth` over
// `calls` Process calls.
std::string PerCall(size_t growth, size_t calls) {
  // Comes first because the modulo and the division below need a non-zero `calls`.
  if (calls == 0) return "no Process call since the baseline";
  if (growth % calls == 0) return std::to_string(growth / calls) + " per call";
  const double ratio = static_cast<double>(growth) / static_cast<double>(calls);
  // From 0.9 upwards the rate is rounded to whole units per call: 1500 over 1602 calls is 0.94,
  // "about 1 per call". Below that it is turned round: 100 over 1602 is 0.06, "about 1 per 16
  // calls".
  if (ratio >= 0.9) return "about " + std::to_string(static_cast<size_t>(ratio + 0.5)) + " per call";
  return "about 1 per " + std::to_string(static_cast<size_t>(1 / ratio + 0.5)) + " calls";
}

// The kinds that grew from `before` to `after`, most first: "12 memfd:x, 2 pipe"
// (the first four), and how many of the new ones are memfd regions.
std::string Grown(const std::map<std::string, size_t>& before, const std::map<std::string, size_t>& after,
                  const char* join, size_t& memfds) {
  std::vector<std::pair<size_t, std::string>> grown;
  memfds = 0;
  for (const auto& [kind, now] : after) {
    auto was = before.find(kind);
    const size_t then = was == before.end() ? 0 : was->second;
    // Kinds that shrank or vanished are left out, so the growth of the listed kinds can add up to
    // more than the growth of the total.
    if (now <= then) continue;
    grown.emplace_back(now - then, kind);
    // Counts over every grown kind, including those beyond the four that are printed.
    if (kind.rfind("memfd:", 0) == 0) memfds += now - then;
  }
  // Being stable, the sort leaves kinds with equal growth in the map's alphabetical order, so the
  // same counts give the same text.
  std::stable_sort(grown.begin(), grown.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text;
  for (size_t i = 0; i < grown.size() && i < 4; ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(grown[i].first) + join + grown[i].second;
  }
  if (grown.size() > 4) text += ", ...";
  return text;
}

// What the host holds beyond the baseline after `calls` Process calls since
// it: descriptors by target, memfd or not, and memfd mappings by region.
std::string DescribeGrowth(const ResourceCount& baseline, const ResourceCount& now, size_t calls) {
  std::string text;
  const bool descriptors = now.descriptors > baseline.descriptors;
  if (descriptors) {
    const size_t grown = now.descriptors - baseline.descriptors;
    size_t memfds = 0;
    const std::string kinds = Grown(baseline.targets, now.targets, " ", memfds);
    // `memfds` can exceed `grown`, hence >= and not ==. If three sockets fall to one while five
    // memfds appear, the total rises by 3 but `memfds` is 5, and the text says that all are memfd
    // regions.
    const std::string which = memfds == 0        ? "none is a memfd"
                              : memfds >= grown ? "all are memfd regions"
                                                : std::to_string(memfds) + " are memfd regions";
    text = std::to_string(grown) + " descriptors more over " + std::to_string(calls) + " Process calls (" +
           PerCall(grown, calls) + "), " + which + ": " + kinds;
  }
  if (now.memfdMappings > baseline.memfdMappings) {
    const size_t grown = now.memfdMappings - baseline.memfdMappings;
    size_t memfds = 0;
    // Here `memfds` is filled only because Grown requires it; these maps hold nothing but memfd
    // regions.
    const std::string kinds = Grown(baseline.mappedMemfds, now.mappedMemfds, " of ", memfds);
    text += (text.empty() ? "" : "; ") + std::to_string(grown) + " memfd mappings more over " +
            std::to_string(calls) + " Process calls (" + PerCall(grown, calls) + "): " + kinds;
    // A mapping stays valid after its descriptor is closed, so growth in mappings alone points to
    // a missing unmap and not to a missing close.
    if (!descriptors) text += "; no descriptor is left open with them: a mapping that is never unmapped";
  }
  return text;
}

std::string Describe(const ResourceCount& count) {
  return std::to_string(count.descriptors) + " descriptors, " + std::to_string(count.memfdMappings) +
         " memfd mappings";
}

// A 96x64 BGR888 pattern: gradients and a bright square, so that engines see
// structure, not a flat frame.
StatusOr<client::ImageTensor> TestPattern() {
  StatusOr<client::ImageTensor> image = client::AllocateImage(96, 64, PixelFormat::BGR888);
  if (!image.ok()) return image;
  for (int32_t y = 0; y < 64; ++y) {
    // Each row is addressed through Row, so the loop makes no assumption about padding between
    // rows.
    uint8_t* row = image.value().Row(y);
    for (int32_t x = 0; x < 96; ++x) {
      const bool square = x >= 32 && x < 64 && y >= 16 && y < 48;
      // The gradients peak at 190, 189 and 158, so no value wraps in a byte and the square at 240
      // stays brighter than everything around it.
      row[3 * x] = static_cast<uint8_t>(square ? 240 : x * 2);
      row[3 * x + 1] = static_cast<uint8_t>(square ? 240 : y * 3);
      row[3 * x + 2] = static_cast<uint8_t>(square ? 240 : (x + y));
    }
  }
  return image;
}

// Counts the events the client receives.
class EventCounter {
 public:
  void Add(int32_t code) KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    ++count_;
    // Each code is stored as " 7,", with a space before and a comma after. The search therefore
    // cannot take the 7 in " 17," for code 7, and a repeated code is listed once.
    if (codes_.find(" " + std::to_string(code) + ",") == std::string::npos) codes_ += " " + std::to_string(code) + ",";
  }
  size_t Count() KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return count_;
  }
  std::string Codes() KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    // Strips the leading space and the trailing comma: " 3, 7," becomes "3, 7".
    return codes_.empty() ? std::string() : codes_.substr(1, codes_.size() - 2);
  }

 private:
  Mutex mutex_;
  size_t count_ KREL_GUARDED_BY(mutex_) = 0;
  std::string codes_ KREL_GUARDED_BY(mutex_);
};

// Runs the checks against one host and one client, both replaced when a call ends the host. Most
// checks share the service in `service_`, while the threads check and the baseline make their own.
// Run is meant to be called once and controls the order.
class EngineChecker {
 public:
  EngineChecker(std::string library, std::string type, Context configuration, Context parameters,
                client::ImageTensor input, std::vector<std::string> expected, std::chrono::milliseconds settle)
      : library_(std::move(library)),
        type_(std::move(type)),
        configuration_(std::move(configuration)),
        parameters_(std::move(parameters)),
        input_(std::move(input)),
        expected_(std::move(expected)),
        settle_(settle),
        events_(std::make_shared<EventCounter>()) {}

  Status Run(std::vector<CheckLine>& lines);

 private:
  // Starts a host (again) and connects to it.
  Status StartHost();
  // Restarts the host after one ended; false when that fails too.
  bool Restart();
  // "" while the host runs, else what ended it (and the host is restarted).
  // After `failure` lost the connection the host is given time to exit.
  std::string HostEnded(const Status& failure);
  // The last error line the host logged since `mark` (a log offset), as "; the
  // host's log: ...", or "".
  std::string LogSince(size_t mark) const;
  // `failure` for the line: its text, and the host's log line when the
  // failure carries no reason of its own.
  std::string Explain(const Status& failure, size_t mark) const {
    return failure.ToString() + (failure.reason().empty() ? LogSince(mark) : std::string());
  }
  // Taken before a call, so that LogSince afterwards looks only at what the host logged because of
  // that call.
  size_t LogMark() const { return host_ ? host_->Log().size() : 0; }

  // A service created with register-listener (creator), then initialised.
  StatusOr<client::ServiceId> NewListenedService(bool initialise);
  StatusOr<Context> ProcessWith(client::ServiceId id, const Context& parameters, bool withInput);
  // A call that must fail: PASS when it failed as a command and the host
  // lives; FAIL when it succeeded or ended the host.
  CheckLine ExpectRefusal(const std::string& name, const std::string& what, const StatusOr<Context>& result,
                          size_t mark);
  void TakeBaseline();
  CheckLine CheckThreads();
  CheckLine CheckResources();
  // "" when `reply` holds every --expect key, else which it lacks and the
  // keys it has.
  std::string MissingKeys(const Context& reply) const;

  Context Valid() const;

  const std::string library_;
  const std::string type_;
  const Context configuration_;
  const Context parameters_;
  const client::ImageTensor input_;
  const std::vector<std::string> expected_;
  const std::chrono::milliseconds settle_;
  // Shared with the listener callbacks, each of which holds its own reference, so the counter
  // lives as long as any callback that may still use it.
  std::shared_ptr<EventCounter> events_;
  // Declared before `client_`, so the client is destroyed first and disconnects while the host
  // object still exists.
  std::unique_ptr<PrivateHost> host_;
  std::optional<client::EngineClient> client_;
  client::ServiceId service_ = 0;  // the listened, initialised service of the checks
  // Empty until TakeBaseline has measured the current host; CheckResources reports a failure when
  // it is still empty.
  std::optional<ResourceCount> baseline_;
  // Atomic because the threads check calls ProcessWith from all its threads at once.
  std::atomic<size_t> callsSinceBaseline_{0};
  int restarts_ = 0;
};

// The result must go on starting with "the ", because CheckThreads cuts those four characters to
// write "one call's reply lacks ...". With a and b expected and only c present it reads "the reply
// lacks the expected keys a, b; its keys: c".
std::string EngineChecker::MissingKeys(const Context& reply) const {
  std::string missing;
  size_t count = 0;
  for (const std::string& key : expected_) {
    if (reply.paramMap.count(key) != 0) continue;
    missing += (count++ == 0 ? "" : ", ") + key;
  }
  if (count == 0) return std::string();
  std::string keys;
  for (const auto& entry : reply.paramMap) keys += (keys.empty() ? "" : ", ") + entry.first;
  return "the reply lacks the expected key" + std::string(count == 1 ? " " : "s ") + missing +
         (keys.empty() ? "; it has no key" : "; its keys: " + keys);
}

Context EngineChecker::Valid() const {
  Context context = parameters_;
  // Set after the copy, so it replaces any --param entry of the same key and the description
  // always matches the input.
  context.paramMap[client::kInputDescriptionKey] = input_.description;
  return context;
}

Status EngineChecker::StartHost() {
  // The client goes before the host it is connected to, whether this is the first start or a
  // restart.
  client_.reset();
  if (host_ != nullptr) host_->Stop();
  // The engine in the host process itself, whose descriptors, mappings and
  // survival the checks read (an isolated host would keep them in a worker).
  // Its one client may hold every thread: the threads check needs kThreads
  // calls in the engine at once, whatever share a shared host would give one
  // client of its pool on this machine.
  const std::string threads = std::to_string(kThreads);
  StatusOr<std::unique_ptr<PrivateHost>> host = PrivateHost::Start(
      HostExecutablePath(), {"--isolate=none", "--workers", threads, "--max-client-calls", threads}, true);
  if (!host.ok()) return host.status();
  // Stored before connecting, so that a failed connection still leaves the new host owned here and
  // not running loose.
  host_ = std::move(host).value();
  client::EngineClientOptions options;
  options.socketPath = host_->SocketPath();
  options.callTimeout = kCallTimeout;
  StatusOr<client::EngineClient> connected = client::EngineClient::Connect(options);
  if (!connected.ok()) return connected.status();
  client_.emplace(std::move(connected).value());
  return Status();
}

bool EngineChecker::Restart() {
  ++restarts_;
  // The service id and the baseline belonged to the process that ended. Neither means anything in
  // the new host, so both are cleared before it starts.
  service_ = 0;
  baseline_.reset();
  if (!StartHost().ok()) return false;
  StatusOr<client::ServiceId> id = NewListenedService(true);
  // When the engine cannot be initialised again, `service_` stays 0 and the checks that need it
  // are reported as not run.
  if (id.ok()) service_ = id.value();
  TakeBaseline();
  return true;
}

std::string EngineChecker::HostEnded(const Status& failure) {
  const bool gone = failure.code() == StatusCode::kHostUnreachable || failure.code() == StatusCode::kTimeout;
  // A broken connection can be noticed before the process has finished exiting, so after such a
  // failure this waits up to kExitLimit. Other failures get an immediate look, which keeps
  // ordinary refusals quick.
  if (host_ == nullptr || host_->Running(gone ? kExitLimit : std::chrono::milliseconds(0))) return std::string();
  const int status = host_->Stop();
  std::string why = "the call ended the host (status " + std::to_string(status);
  // A status above 128 is read as 128 plus a signal number: 139 is reported as signal 11.
  if (status > 128) why += ", signal " + std::to_string(status - 128);
  why += ")";
  Restart();
  return why;
}

std::string EngineChecker::LogSince(size_t mark) const {
  if (host_ == nullptr) return std::string();
  const std::string log = host_->Log();
  // A mark may come from an earlier host with a longer log; substr would throw for a start beyond
  // the end.
  if (mark > log.size()) return std::string();
  std::istringstream lines(log.substr(mark));
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" E ") != std::string::npos) last = line;
  }
  if (last.empty()) return std::string();
  // The message part of an engine line: after the last "\" \"".
  const size_t quote = last.rfind("\" \"");
  // Skips the three characters of the separator and drops the closing quote at the end of the
  // line: x" "bad" has 8 characters with the separator at 1, so 3 characters from position 4 give
  // bad.
  if (quote != std::string::npos) last = last.substr(quote + 3, last.size() - quote - 4);
  if (last.size() > 200) last = last.substr(0, 200) + "...";
  return "; the host's log: " + last;
}

StatusOr<client::ServiceId> EngineChecker::NewListenedService(bool initialise) {
  std::shared_ptr<EventCounter> events = events_;
  // Registering creates the adapter but does not initialise it, which lets Run report creation and
  // Init as separate checks. The callback captures the counter and not `this`.
  StatusOr<client::ServiceId> id = client_->RegisterListener(
      type_, library_, [events](int32_t code, std::vector<rpc::ReceivedHandle>&) { events->Add(code); });
  if (!id.ok() || !initialise) return id;
  Status initialised = client_->Reinit(id.value(), configuration_);
  if (!initialised.ok()) {
    // A service that refused its configuration is destroyed here, since the caller receives only
    // the status and has no id to clean up with.
    client_->Destroy(id.value()).IgnoreError();
    return initialised;
  }
  return id;
}

StatusOr<Context> EngineChecker::ProcessWith(client::ServiceId id, const Context& parameters, bool withInput) {
  client::RegionList inputs;
  if (withInput) inputs.push_back(input_.region);
  // Counted before the call and whatever its outcome, because a failing call can leave resources
  // behind too.
  ++callsSinceBaseline_;
  return client_->Process(id, parameters, inputs);
}

CheckLine EngineChecker::ExpectRefusal(const std::string& name, const std::string& what,
                                       const StatusOr<Context>& result, size_t mark) {
  // Success is the wrong answer here: the caller has deliberately passed something the engine has
  // to refuse.
  if (result.ok()) return {name, false, what + " succeeded; it must fail"};
  // This code means that the host answered and the command itself failed, which is the clean
  // refusal being looked for. Any other code may mean that the host is gone.
  if (result.status().code() == StatusCode::kCommandFailed) {
    // The engine's own reason when it gave one, else the host's log line.
    std::string why = result.status().message();
    if (why.find("the host's log says why") != std::string::npos) {
      const std::string log = LogSince(mark);
      // Cuts the "; " that LogSince puts in front for appending, as the text stands alone here.
      if (!log.empty()) why = log.substr(2);
    }
    return {name, true, what + " failed and the host lives on (" + why + ")"};
  }
  // Read before HostEnded, which may replace the host and with it the log that explains the crash.
  const std::string log = LogSince(mark);
  const std::string ended = HostEnded(result.status());
  if (!ended.empty()) return {name, false, what + ": " + ended + log};
  return {name, false, what + ": " + result.status().ToString() + log};
}

void EngineChecker::TakeBaseline() {
  // A first service that comes and goes loads the library and whatever it
  // sets up once per process; what is left after that is the baseline.
  StatusOr<client::ServiceId> warm = client_->Init(type_, library_, configuration_);
  // Without a service there is nothing to measure, and `baseline_` stays as it was.
  if (!warm.ok()) return;
  ProcessWith(warm.value(), Valid(), true).status().IgnoreError();
  client_->Destroy(warm.value()).IgnoreError();
  // Gives the host a moment to finish releasing the service, so that things about to disappear are
  // not counted into the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  baseline_ = CountResources(host_->Pid());
  // Reset last, so the warm-up call above is not included in the per-call figures.
  callsSinceBaseline_ = 0;
}

CheckLine EngineChecker::CheckThreads() {
  const std::string name = "threads";
  const size_t mark = LogMark();
  // Uses a service of its own, so nothing the earlier checks did to the shared one can affect the
  // answers.
  StatusOr<client::ServiceId> id = client_->Init(type_, library_, configuration_);
  if (!id.ok()) return {name, false, "no service: " + Explain(id.status(), mark)};
  const Context parameters = Valid();
  StatusOr<Context> single = ProcessWith(id.value(), parameters, true);
  if (!single.ok()) {
    return {name, false, "one call failed: " + Explain(single.status(), mark)};
  }
  const std::string lacking = MissingKeys(single.value());
  if (!lacking.empty()) {
    client_->Destroy(id.value()).IgnoreError();
    return {name, false, "one call's " + lacking.substr(4)};
  }
  // Replies are compared as JSON text, so an engine whose answer changes from call to call, for
  // example by including a time, fails this check.
  const std::string expected = ContextJson(single.value());

  // Every thread writes only to its own element of a vector sized before the threads start, and
  // the totals are read after the joins, so no lock is needed.
  struct Worker {
    size_t failures = 0;
    size_t differences = 0;
    std::string first;
  };
  std::vector<Worker> workers(kThreads);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` and the service id are captured by value: the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t, service = id.value()] {
      Worker& worker = workers[static_cast<size_t>(t)];
      for (int call = 0; call < kCallsPerThread && !stop.load(); ++call) {
        StatusOr<Context> result = ProcessWith(service, parameters, true);
        std::string where = "thread " + std::to_string(t) + " call " + std::to_string(call) + ": ";
        if (!result.ok()) {
          if (worker.failures++ == 0) worker.first = where + result.status().ToString();
          if (result.status().code() != StatusCode::kCommandFailed) stop = true;  // the host or a timeout
          continue;
        }
        const std::string got = ContextJson(result.value());
        if (got != expected && worker.differences++ == 0) worker.first = where + got;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  size_t failures = 0;
  size_t differences = 0;
  std::string first;
  for (const Worker& worker : workers) {
    failures += worker.failures;
    differences += worker.differences;
    if (first.empty()) first = worker.first;
  }
  // The threads' own statuses are gone by now, so a made-up kHostUnreachable stands in for them
  // and makes HostEnded wait for the exit. Without a stop the OK status asks for an immediate look
  // only.
  const std::string ended = HostEnded(stop.load() ? Status(StatusCode::kHostUnreachable, "") : Status());
  // Returns without destroying the service, whose id died with the old host.
  if (!ended.empty()) return {name, false, ended + LogSince(mark)};
  client_->Destroy(id.value()).IgnoreError();
  const std::string calls = std::to_string(kThreads) + " threads x " + std::to_string(kCallsPerThread) + " calls";
  // Failed calls are reported ahead of differing answers when both occurred.
  if (failures != 0) return {name, false, std::to_string(failures) + " of " + calls + " failed, first " + first};
  if (differences != 0) {
    return {name, false,
            std::to_string(differences) + " of " + calls + " answered otherwise than one call (" + expected +
                "), first " + first};
  }
  return {name, true, calls + " on one service answered what one call does"};
}

CheckLine EngineChecker::CheckResources() {
  const std::string name = "resources";
  // The shared service goes first, as anything it holds would count as left over.
  if (service_ != 0) client_->Destroy(service_).IgnoreError();
  service_ = 0;
  if (!baseline_) return {name, false, "no baseline: no service could be initialised and run once"};
  if (!host_->Running()) return {name, false, "the host has ended (status " + std::to_string(host_->Stop()) + ")"};
  std::optional<ResourceCount> now;
  const auto deadline = std::chrono::steady_clock::now() + settle_;
  // Reads the counts at least once, however short the settle time, and then every 20 ms until they
  // are back or the time is up.
  do {
    now = CountResources(host_->Pid());
    // At or below the baseline is enough. The baseline is taken while the shared service normally
    // still exists, so the counts may well end up lower once that is destroyed.
    if (now && now->descriptors <= baseline_->descriptors && now->memfdMappings <= baseline_->memfdMappings) {
      return {name, true, "back to " + Describe(*now) + " (baseline " + Describe(*baseline_) + ")"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  if (!now) return {name, false, "the host's /proc entries could not be read"};
  return {name, false,
          "after every service was destroyed the host holds " + Describe(*now) + ", baseline " + Describe(*baseline_) +
              ": " + DescribeGrowth(*baseline_, *now, callsSinceBaseline_.load())};
}

// The order matters: the baseline comes after the shared service is set up, the refusals reuse
// that service, and resources runs when the other calls are done. An error is returned only when
// the first host cannot start; every later problem becomes a failed line.
Status EngineChecker::Run(std::vector<CheckLine>& lines) {
  Status started = StartHost();
  if (!started.ok()) return started;

  // creator
  size_t mark = LogMark();
  // Left uninitialised on purpose; the init check below performs that step itself.
  StatusOr<client::ServiceId> created = NewListenedService(false);
  if (created.ok()) {
    lines.push_back({"creator", true, "Create_" + type_ + " made an adapter"});
  } else {
    lines.push_back({"creator", false, Explain(created.status(), mark)});
  }

  // init
  if (created.ok()) {
    mark = LogMark();
    Status initialised = client_->Reinit(created.value(), configuration_);
    const std::string what = configuration_.paramMap.empty()
                                 ? std::string("the empty configuration")
                                 : std::to_string(configuration_.paramMap.size()) + " --config entries";
    if (initialised.ok()) {
      service_ = created.value();
      lines.push_back({"init", true, "Init accepted " + what});
    } else {
      const std::string ended = HostEnded(initialised);
      lines.push_back(
          {"init", false,
           "Init refused " + what + ": " + (ended.empty() ? Explain(initialised, mark) : ended + LogSince(mark))});
    }
  } else {
    lines.push_back({"init", false, "not run: no service could be created"});
  }
  TakeBaseline();

  // init-empty
  mark = LogMark();
  // With no --config the init check has already tried the empty configuration, so its outcome is
  // read from `service_` and no second Init is made.
  if (configuration_.paramMap.empty()) {
    lines.push_back({"init-empty", service_ != 0,
                     service_ != 0 ? "no --config given: Init accepted the empty configuration (the engine needs none)"
                                   : "Init refused the empty configuration: name what it needs with --config"});
  } else {
    StatusOr<client::ServiceId> empty = client_->Init(type_, library_, Context());
    if (empty.ok()) {
      client_->Destroy(empty.value()).IgnoreError();
      lines.push_back({"init-empty", true, "Init accepted an empty configuration (the engine needs none)"});
    } else if (empty.status().code() == StatusCode::kCommandFailed) {
      // Refusing is as good as accepting here. The check fails only when the call ends in some
      // other way, such as a lost host or a timeout.
      lines.push_back({"init-empty", true, "Init refused an empty configuration"});
    } else {
      const std::string ended = HostEnded(empty.status());
      lines.push_back({"init-empty", false,
                       "Init with an empty configuration: " +
                           (ended.empty() ? Explain(empty.status(), mark) : ended + LogSince(mark))});
    }
  }

  // process and the refusals. Each needs the service; a crash restarts it.
  auto withService = [&](const std::string& name, const std::function<CheckLine()>& check) {
    if (service_ == 0) {
      lines.push_back({name, false, "not run: no initialised service"});
      return;
    }
    lines.push_back(check());
  };
  withService("process", [&] {
    const size_t at = LogMark();
    StatusOr<Context> result = ProcessWith(service_, Valid(), true);
    if (result.ok()) {
      const std::string lacking = MissingKeys(result.value());
      if (!lacking.empty()) return CheckLine{"process", false, lacking};
      return CheckLine{"process", true, "answered " + ContextJson(result.value())};
    }
    const std::string ended = HostEnded(result.status());
    return CheckLine{"process", false,
                     "a valid input failed: " + (ended.empty() ? Explain(result.status(), at) : ended + LogSince(at))};
  });
  withService("no-description", [&] {
    const size_t at = LogMark();
    Context parameters = parameters_;
    return ExpectRefusal("no-description", "Process without inputDescription",
                         ProcessWith(service_, parameters, true), at);
  });
  withService("short-tensor", [&] {
    const size_t at = LogMark();
    ImageBufferSerializeInfo larger = input_.record;
    // Only the description grows while the region passed stays the same. For the default pattern
    // it promises 128 rows where 64 exist, and an engine that trusts it would read past the
    // tensor.
    larger.height *= 2;
    StatusOr<std::string> description = client::BuildImageDescription({larger});
    if (!description.ok()) return CheckLine{"short-tensor", false, description.status().ToString()};
    Context parameters = parameters_;
    parameters.paramMap[client::kInputDescriptionKey] = description.value();
    return ExpectRefusal("short-tensor", "Process with a tensor half the described size",
                         ProcessWith(service_, parameters, true), at);
  });
  withService("zero-tensors", [&] {
    const size_t at = LogMark();
    // The description is the valid one; passing false leaves the region list empty.
    return ExpectRefusal("zero-tensors", "Process with a description and no tensor",
                         ProcessWith(service_, Valid(), false), at);
  });
  withService("deinit", [&] {
    const size_t at = LogMark();
    Status deinit = client_->Deinit(service_);
    if (!deinit.ok()) {
      const std::string ended = HostEnded(deinit);
      return CheckLine{"deinit", false, "Deinit: " + (ended.empty() ? Explain(deinit, at) : ended + LogSince(at))};
    }
    CheckLine line = ExpectRefusal("deinit", "Process after Deinit", ProcessWith(service_, Valid(), true), at);
    // The later checks want an initialised service again.
    if (service_ != 0) client_->Reinit(service_, configuration_).IgnoreError();
    return line;
  });

  // threads
  if (!created.ok()) {
    lines.push_back({"threads", false, "not run: no initialised service"});
  } else {
    lines.push_back(CheckThreads());
  }

  // resources
  lines.push_back(CheckResources());

  // exports
  StatusOr<std::vector<std::string>> exported = ReadExportedSymbols(library_);
  if (!exported.ok()) {
    lines.push_back({"exports", false, exported.status().ToString()});
  } else {
    const std::string creator = "Create_" + type_;
    std::string others;
    size_t otherCount = 0;
    bool hasCreator = false;
    // Plain C names first: those are the ones an author wrote; the C++ ones
    // are mostly template instantiations that a version script hides.
    std::vector<std::string> symbols = exported.value();
    // Mangled C++ names start with _Z. Moving them to the back lets the plain names fill the five
    // places in the message, and each group keeps its order.
    std::stable_partition(symbols.begin(), symbols.end(),
                          [](const std::string& symbol) { return symbol.rfind("_Z", 0) != 0; });
    for (const std::string& symbol : symbols) {
      if (symbol == creator) {
        hasCreator = true;
      } else if (otherCount++ < 5) {
        others += (others.empty() ? "" : ", ") + symbol;
      }
    }
    if (otherCount != 0) {
      lines.push_back({"exports", false,
                       std::to_string(otherCount) + " symbols besides " + creator + " (" + others +
                           (otherCount > 5 ? ", ..." : "") + "): link with the version script of krel_add_engine"});
    } else if (!hasCreator) {
      lines.push_back({"exports", false, creator + " is not exported"});
    } else {
      lines.push_back({"exports", true, "only " + creator});
    }
  }

  // events: whatever was sent has had time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t events = events_->Count();
  // Passes whatever the count, because an engine need not send events; the line is there to
  // inform.
  lines.push_back({"events", true,
                   events == 0 ? "the engine sent no event"
                               : std::to_string(events) + (events == 1 ? " event" : " events") +
                                     " reached the client (codes " + events_->Codes() + ")"});

  client_.reset();
  const int status = host_->Stop();
  // Adds a line only when the host did not end with 0, so a crash on shutdown also makes the
  // command fail. The number of lines is therefore not fixed.
  if (status != 0) lines.push_back({"host", false, "the host ended with status " + std::to_string(status)});
  if (restarts_ != 0) {
    // Goes to stderr, which keeps the JSON on stdout parseable.
    std::cerr << "krel check-engine: the host was restarted " << restarts_ << (restarts_ == 1 ? " time\n" : " times\n");
  }
  return Status();
}

}  // namespace

int CheckEngineCommand(const std::vector<std::string>& args) {
  // The first flag says whether the option takes a value and the second whether it may be
  // repeated; "json" and "help" take none.
  const std::vector<OptionSpec> known = {{"lib"},    {"type"},        {"config", true, true}, {"param", true, true},
                                         {"input"},  {"expect", true, true}, {"settle"},          {"json", false},
                                         {"help", false}};
  ParsedArgs parsed;
  Status usage = ParseArgs(args, known, parsed);
  if (!usage.ok()) return UsageError("check-engine", usage.message());
  // Handled before the required options are checked, so that --help works on its own.
  if (parsed.Has("help")) {
    std::cout << kCheckHelp;
    return kExitSuccess;
  }
  if (!parsed.Positionals().empty()) {
    return UsageError("check-engine", "unexpected argument '" + parsed.Positionals()[0] + "'");
  }
  if (parsed.Get("lib").empty()) return UsageError("check-engine", "--lib PATH is required");
  if (parsed.Get("type").empty()) return UsageError("check-engine", "--type TYPE is required");
  Context configuration;
  Context parameters;
  Status read = ParseKeyValues(parsed.GetAll("config"), "config", configuration);
  // Runs only if the --config entries parsed, so the first mistake is the one reported.
  if (read.ok()) read = ParseKeyValues(parsed.GetAll("param"), "param", parameters);
  if (!read.ok()) return UsageError("check-engine", read.message());
  const std::vector<std::string> expected = parsed.GetAll("expect");
  for (const std::string& key : expected) {
    if (key.empty()) return UsageError("check-engine", "--expect needs a key");
  }
  double settle = kDefaultSettleSeconds;
  // `settle` keeps its default when the option is absent. The upper bound also keeps the
  // conversion to milliseconds below well within range.
  if (parsed.Has("settle") && (!ParsePositiveSeconds(parsed.Get("settle"), settle) || settle > 3600)) {
    return UsageError("check-engine", "--settle needs seconds above 0, at most 3600");
  }
  const std::string library = HostVisiblePath(parsed.Get("lib"));
  const std::string type = parsed.Get("type");
  // Checked before a host is started. From here on a problem exits with kExitFailure and not as a
  // usage error, because the arguments themselves were well formed.
  Status readable = CheckEngineLibrary(library);
  if (!readable.ok()) {
    std::cerr << "krel check-engine: " << readable.message() << "\n";
    return kExitFailure;
  }
  StatusOr<client::ImageTensor> input = parsed.Has("input") ? LoadImageFile(parsed.Get("input")) : TestPattern();
  if (!input.ok()) {
    std::cerr << "krel check-engine: " << input.status().ToString() << "\n";
    return kExitFailure;
  }

  EngineChecker checker(library, type, configuration, parameters, std::move(input).value(), expected,
                        std::chrono::milliseconds(static_cast<long long>(settle * 1000)));
  std::vector<CheckLine> lines;
  // When the host cannot start, only the error goes to stderr and nothing to stdout, even with
  // --json.
  Status ran = checker.Run(lines);
  if (!ran.ok()) {
    std::cerr << "krel check-engine: " << ran.ToString() << "\n";
    return kExitFailure;
  }
  size_t passed = 0;
  for (const CheckLine& line : lines) passed += line.passed ? 1 : 0;
  // Compared with the lines actually produced, so the extra "host" line counts as well, and so do
  // checks that were not run, which are recorded as failed.
  const bool all = passed == lines.size();
  if (parsed.Has("json")) {
    std::cout << "{\"library\": " << JsonString(library) << ", \"type\": " << JsonString(type)
              << ", \"passed\": " << (all ? "true" : "false") << ", \"checks\": [";
    for (size_t i = 0; i < lines.size(); ++i) {
      std::cout << (i == 0 ? "" : ", ") << "{\"name\": " << JsonString(lines[i].name)
                << ", \"passed\": " << (lines[i].passed ? "true" : "false")
                << ", \"detail\": " << JsonString(lines[i].detail) << "}";
    }
    std::cout << "]}\n";
  } else {
    for (const CheckLine& line : lines) {
      std::cout << (line.passed ? "PASS " : "FAIL ") << line.name << ": " << line.detail << "\n";
    }
    std::cout << "krel check-engine: " << passed << " of " << lines.size() << " checks passed\n";
  }
  return all ? kExitSuccess : kExitFailure;
}

}  // namespace cli
}  // namespace krel
