/*
 * Samples a process through /proc, reading afresh on each call. One function gathers memory,
 * thread and descriptor figures and signals success in a flag; the other takes CPU time and faults
 * from the stat line and returns false on failure.
 */
#include "process_probe.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace krel_bench {

namespace {

// The number after "Name:" on its line of a status file, or -1.
long StatusField(const std::string& status, const char* name) {
  // The leading newline ties the name to a line start; the text gets one too, so its first line
  // can match.
  const std::string key = std::string("\n") + name + ":";
  const size_t at = ("\n" + status).find(key);
  if (at == std::string::npos) return -1;
  // The offset counts the newline added for the search, hence the minus 1; strtol then skips
  // blanks and stops at the unit.
  return std::strtol(status.c_str() + at + key.size() - 1, nullptr, 10);
}

}  // namespace

ProcessResources ProbeProcess(pid_t pid) {
  ProcessResources resources;
  const std::string base = "/proc/" + std::to_string(pid);
  FILE* file = std::fopen((base + "/status").c_str(), "re");
  if (file == nullptr) return resources;
  std::string status;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) status.append(buffer, n);
  std::fclose(file);
  resources.rssKiB = StatusField(status, "VmRSS");
  resources.hwmKiB = StatusField(status, "VmHWM");
  resources.threads = StatusField(status, "Threads");

  DIR* dir = opendir((base + "/fd").c_str());
  // The status figures are already filled in here, but valid stays false.
  if (dir == nullptr) return resources;
  // When a process probes itself, the descriptor opendir holds is counted too.
  long count = 0;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  closedir(dir);
  resources.fds = count;
  // A missing VmRSS line, as for a kernel thread, gives -1 and leaves the result invalid.
  resources.valid = resources.rssKiB >= 0 && resources.threads >= 0;
  return resources;
}

bool ReadCpuAndFaults(pid_t pid, long* ticks, long* faults) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  char line[2048];
  const bool read = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  if (!read) return false;
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  const char* rest = std::strrchr(line, ')');
  if (rest == nullptr) return false;
  char state = 0;
  long ppid, pgrp, session, tty, tpgid;
  unsigned long flags, minflt, cminflt, majflt, cmajflt, utime, stime;
  // Both outputs are written only once all 13 fields parse, so a failure leaves them untouched.
  if (std::sscanf(rest + 1, " %c %ld %ld %ld %ld %ld %lu %lu %lu %lu %lu %lu %lu", &state, &ppid, &pgrp, &session, &tty,
                  &tpgid, &flags, &minflt, &cminflt, &majflt, &cmajflt, &utime, &stime) != 13) {
    return false;
  }
  *ticks = static_cast<long>(utime + stime);
  *faults = static_cast<long>(minflt + majflt);
  return true;
}

}  // namespace krel_bench
