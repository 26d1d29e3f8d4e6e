#include "worker_sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

// LeakSanitizer checks an AddressSanitizer build's worker at its exit with a
// tracer: a clone that shares the memory without CLONE_THREAD, which ptraces
// the worker's threads. The filter of such a build lets exactly that through.
#if defined(__SANITIZE_ADDRESS__)
#define KREL_WORKER_LEAK_TRACER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define KREL_WORKER_LEAK_TRACER 1
#endif
#endif
#ifndef KREL_WORKER_LEAK_TRACER
#define KREL_WORKER_LEAK_TRACER 0
#endif

namespace krel {
namespace host {

namespace {

bool LookUpUser(const std::string& text, passwd* entry, std::vector<char>* buffer) {
  passwd* found = nullptr;
  char* end = nullptr;
  errno = 0;
  const unsigned long number = std::strtoul(text.c_str(), &end, 10);
  const bool numeric = !text.empty() && text[0] >= '0' && text[0] <= '9' && errno == 0 && *end == '\0' &&
                       number < static_cast<unsigned long>(static_cast<uid_t>(-1));
  const int failed = numeric ? getpwuid_r(static_cast<uid_t>(number), entry, buffer->data(), buffer->size(), &found)
                             : getpwnam_r(text.c_str(), entry, buffer->data(), buffer->size(), &found);
  return failed == 0 && found != nullptr;
}

// The capability sets of this process (the two 32-bit words of version 3).
struct Capabilities {
  __user_cap_data_struct data[2] = {};
  bool Has(int cap, bool effective) const {
    const __u32 bit = 1u << (cap % 32);
    return ((effective ? data[cap / 32].effective : data[cap / 32].permitted) & bit) != 0;
  }
  bool Empty() const {
    for (const __user_cap_data_struct& word : data) {
      if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0) return false;
    }
    return true;
  }
};

bool ReadCapabilities(Capabilities* out) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, out->data) == 0;
}

bool AmbientHas(int cap) { return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1; }

int LastCapability() {
  std::ifstream in("/proc/sys/kernel/cap_last_cap");
  int last = CAP_LAST_CAP;
  if (!(in >> last) || last < 0 || last > 63) last = CAP_LAST_CAP;
  return last;
}

// A comparison of argument `arg` (libseccomp's SCMP_A* macros leave fields
// to the compiler, which some warn about).
scmp_arg_cmp Arg(unsigned arg, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  scmp_arg_cmp compare{};
  compare.arg = arg;
  compare.op = op;
  compare.datum_a = a;
  compare.datum_b = b;
  return compare;
}

// One libseccomp context, released on every path.
class FilterContext {
 public:
  FilterContext() : ctx_(seccomp_init(SCMP_ACT_ALLOW)) {}
  ~FilterContext() {
    if (ctx_ != nullptr) seccomp_release(ctx_);
  }
  FilterContext(const FilterContext&) = delete;
  FilterContext& operator=(const FilterContext&) = delete;
  scmp_filter_ctx get() const { return ctx_; }

  // Adds a rule for the system call `name`, which the build's architecture
  // may lack (then nothing is added). The first failure is kept.
  template <typename... Compare>
  void Deny(const char* name, int error, Compare... compare) {
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR || failed_ != 0) return;
    const int added = seccomp_rule_add(ctx_, SCMP_ACT_ERRNO(static_cast<uint16_t>(error)), number,
                                       static_cast<unsigned>(sizeof...(Compare)), compare...);
    if (added != 0) {
      failed_ = -added;
      what_ = name;
    }
  }
  int failed() const { return failed_; }
  const char* what() const { return what_; }

 private:
  scmp_filter_ctx ctx_;
  int failed_ = 0;
  const char* what_ = "";
};

// What the host's program has where the worker's own pid goes: above any
// pid (pid_max is at most 2^22) and any constant of the rules, so that it
// stands only in the comparisons with the worker's pid, which libseccomp
// compiles to "jeq #k" on the argument's low 32 bits.
constexpr uint32_t kSelfPlaceholder = 0x3ffffff7;

bool IsPlaceholder(const sock_filter& instruction) {
  return instruction.code == (BPF_JMP | BPF_JEQ | BPF_K) && instruction.k == kSelfPlaceholder;
}

int PlaceholderCount(const std::vector<sock_filter>& program) {
  int count = 0;
  for (const sock_filter& instruction : program) count += IsPlaceholder(instruction) ? 1 : 0;
  return count;
}

// The classic BPF program in `fd` (from its start, whatever its offset).
StatusOr<std::vector<sock_filter>> ReadProgram(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return SystemError("cannot read the workers' filter", errno);
  const size_t count = static_cast<size_t>(info.st_size) / sizeof(sock_filter);
  if (count == 0 || count > BPF_MAXINSNS || static_cast<size_t>(info.st_size) % sizeof(sock_filter) != 0) {
    return Status(StatusCode::kFailedPrecondition, "the workers' filter has " + std::to_string(info.st_size) +
                                                       " bytes, not a program");
  }
  std::vector<sock_filter> program(count);
  const size_t bytes = count * sizeof(sock_filter);
  size_t done = 0;
  while (done < bytes) {
    const ssize_t got = pread(fd, reinterpret_cast<char*>(program.data()) + done, bytes - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return SystemError("cannot read the workers' filter", got < 0 ? errno : EIO);
    done += static_cast<size_t>(got);
  }
  return program;
}

}  // namespace

bool ResolveWorkerUser(const std::string& text, WorkerUser* out) {
  std::vector<char> buffer(16384);
  passwd entry{};
  if (!LookUpUser(text, &entry, &buffer)) return false;
  out->name = text;
  out->uid = entry.pw_uid;
  out->gid = entry.pw_gid;
  return true;
}

Status CheckWorkerUserAllowed(const WorkerUser& user) {
  if (geteuid() == 0) return Status();
  std::string missing;
  if (!AmbientHas(CAP_SETUID)) missing += " CAP_SETUID";
  if (!AmbientHas(CAP_SETGID)) missing += " CAP_SETGID";
  Capabilities held;
  if (user.uid != geteuid() && (!ReadCapabilities(&held) || !held.Has(CAP_KILL, true))) missing += " CAP_KILL";
  if (missing.empty()) return Status();
  return Status(StatusCode::kFailedPrecondition,
                "cannot run workers as user " + user.name + " (uid " + std::to_string(user.uid) +
                    "): the host runs as uid " + std::to_string(geteuid()) + " without" + missing +
                    " (run it as root, or give it CAP_SETUID and CAP_SETGID as ambient capabilities and CAP_KILL)");
}

Status SwitchWorkerUser(uid_t uid, gid_t gid) {
  // The bounding set first, while CAP_SETPCAP (root's) is still held; a
  // host that was only given CAP_SETUID and CAP_SETGID keeps its bounding
  // set, which PR_SET_NO_NEW_PRIVS and the empty sets below make moot.
  Capabilities held;
  if (ReadCapabilities(&held) && held.Has(CAP_SETPCAP, true)) {
    const int last = LastCapability();
    for (int cap = 0; cap <= last; ++cap) {
      if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
        return SystemError("cannot empty the capability bounding set", errno);
      }
    }
  }
  if (setgroups(0, nullptr) != 0) return SystemError("cannot clear the supplementary groups", errno);
  if (setresgid(gid, gid, gid) != 0) return SystemError("cannot switch to gid " + std::to_string(gid), errno);
  if (setresuid(uid, uid, uid) != 0) return SystemError("cannot switch to uid " + std::to_string(uid), errno);
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 || ruid != uid || euid != uid ||
      suid != uid || rgid != gid || egid != gid || sgid != gid || getgroups(0, nullptr) != 0) {
    return Status(StatusCode::kFailedPrecondition,
                  "the switch to uid " + std::to_string(uid) + " and gid " + std::to_string(gid) + " did not hold");
  }
  return Status();
}

Status DropCapabilities() {
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return SystemError("cannot clear the ambient capabilities", errno);
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (syscall(SYS_capset, &header, none) != 0) return SystemError("cannot drop the capabilities", errno);
  Capabilities left;
  if (!ReadCapabilities(&left) || !left.Empty()) {
    return Status(StatusCode::kFailedPrecondition, "capabilities are left after dropping them");
  }
  return Status();
}

StatusOr<UniqueFd> MakeWorkerFilter(pid_t host) {
  FilterContext filter;
  if (filter.get() == nullptr) return Status(StatusCode::kFailedPrecondition, "cannot make a seccomp filter");
  // A system call through another architecture's entry (int 0x80, x32)
  // is not what the rules below describe: it ends the worker.
  seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  // The system call numbers in a binary tree instead of a chain: the kernel
  // runs the program for every number when it is loaded (its cache of
  // always-allowed calls), and for every call that is not in that cache.
  seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2);
  // The worker's own pid, which each worker puts in (LoadWorkerFilter).
  const auto me = static_cast<scmp_datum_t>(kSelfPlaceholder);

  // New processes: threads only. clone3 hides its flags in memory the filter
  // cannot read: ENOSYS sends the C library back to clone.
#if KREL_WORKER_LEAK_TRACER
  constexpr scmp_datum_t kThreadLike = CLONE_THREAD | CLONE_UNTRACED;
#else
  constexpr scmp_datum_t kThreadLike = CLONE_THREAD;
#endif
  filter.Deny("clone", EPERM, Arg(0, SCMP_CMP_MASKED_EQ, kThreadLike, 0));
  for (scmp_datum_t space : {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID,
                             CLONE_NEWNET, CLONE_NEWTIME}) {
    filter.Deny("clone", EPERM, Arg(0, SCMP_CMP_MASKED_EQ, space, space));
  }
  filter.Deny("clone3", ENOSYS);
  filter.Deny("fork", EPERM);
  filter.Deny("vfork", EPERM);
  filter.Deny("execve", EPERM);
  filter.Deny("execveat", EPERM);

  // Other processes: no signals but to itself, no tracing, no reading or
  // writing their memory or descriptors.
  filter.Deny("kill", EPERM, Arg(0, SCMP_CMP_NE, me));
  filter.Deny("tgkill", EPERM, Arg(0, SCMP_CMP_NE, me));
  filter.Deny("rt_sigqueueinfo", EPERM, Arg(0, SCMP_CMP_NE, me));
  filter.Deny("rt_tgsigqueueinfo", EPERM, Arg(0, SCMP_CMP_NE, me));
  filter.Deny("tkill", EPERM);
  filter.Deny("pidfd_send_signal", EPERM);
  filter.Deny("pidfd_getfd", EPERM);
#if KREL_WORKER_LEAK_TRACER
  filter.Deny("ptrace", EPERM, Arg(1, SCMP_CMP_EQ, static_cast<scmp_datum_t>(host)));
#else
  (void)host;
  filter.Deny("ptrace", EPERM);
#endif
  filter.Deny("process_vm_readv", EPERM);
  filter.Deny("process_vm_writev", EPERM);
  filter.Deny("kcmp", EPERM);
  filter.Deny("setsid", EPERM);
  filter.Deny("setpgid", EPERM);
  // The death signal is the worker's bond to the host: it may be set to
  // SIGKILL (as it is), never cleared or changed.
  filter.Deny("prctl", EPERM, Arg(0, SCMP_CMP_EQ, PR_SET_PDEATHSIG), Arg(1, SCMP_CMP_NE, SIGKILL));
  // Standard output and error are the host's, maybe a terminal: no typing
  // into it.
  filter.Deny("ioctl", EPERM, Arg(1, SCMP_CMP_EQ, TIOCSTI));
  filter.Deny("ioctl", EPERM, Arg(1, SCMP_CMP_EQ, TIOCLINUX));

  // The system: namespaces, mounts, keys, BPF, performance counters,
  // modules and the rest of what no engine needs.
  for (const char* name :
       {"unshare", "setns", "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "fsopen",
        "fsconfig", "fsmount", "fspick", "mount_setattr", "keyctl", "add_key", "request_key", "bpf",
        "perf_event_open", "userfaultfd", "io_uring_setup", "io_uring_enter", "io_uring_register", "kexec_load",
        "kexec_file_load", "init_module", "finit_module", "delete_module", "reboot", "swapon", "swapoff", "acct",
        "syslog", "quotactl", "lookup_dcookie", "open_by_handle_at", "name_to_handle_at", "iopl", "ioperm",
        "vhangup", "uselib", "settimeofday", "clock_settime", "sethostname", "setdomainname", "fanotify_init"}) {
    filter.Deny(name, EPERM);
  }
  // personality: only the query.
  filter.Deny("personality", EPERM, Arg(0, SCMP_CMP_NE, 0xffffffffu));

  if (filter.failed() != 0) {
    return SystemError(std::string("cannot add the seccomp rule for ") + filter.what(), filter.failed());
  }
  UniqueFd program(memfd_create("krel-worker-filter", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!program.valid()) return SystemError("cannot make the workers' filter", errno);
  const int exported = seccomp_export_bpf(filter.get(), program.get());
  if (exported != 0) return SystemError("cannot compile the workers' filter", -exported);
  StatusOr<std::vector<sock_filter>> read = ReadProgram(program.get());
  if (!read.ok()) return read.status();
  if (PlaceholderCount(*read) == 0) {
    return Status(StatusCode::kFailedPrecondition, "the workers' filter compares with no worker pid");
  }
  if (fcntl(program.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return SystemError("cannot seal the workers' filter", errno);
  }
  return program;
}

Status LoadWorkerFilter(int fd, pid_t self) {
  StatusOr<std::vector<sock_filter>> read = ReadProgram(fd);
  if (!read.ok()) return read.status();
  std::vector<sock_filter> program = std::move(read).value();
  if (PlaceholderCount(program) == 0) return Status(StatusCode::kFailedPrecondition, "not the workers' filter");
  for (sock_filter& instruction : program) {
    if (IsPlaceholder(instruction)) instruction.k = static_cast<__u32>(self);
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return SystemError("cannot set PR_SET_NO_NEW_PRIVS", errno);
  sock_fprog loaded{static_cast<unsigned short>(program.size()), program.data()};
  // Every thread of the process, a sanitizer's included; a thread that
  // cannot take it fails the whole load (its tid is returned).
  const long result = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &loaded);
  if (result < 0) return SystemError("cannot load the seccomp filter", errno);
  if (result > 0) {
    return Status(StatusCode::kFailedPrecondition,
                  "cannot load the seccomp filter: thread " + std::to_string(result) + " cannot take it");
  }
  return Status();
}

}  // namespace host
}  // namespace krel
