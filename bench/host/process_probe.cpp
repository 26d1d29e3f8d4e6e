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
  const std::string key = std::string("\n") + name + ":";
  const size_t at = ("\n" + status).find(key);
  if (at == std::string::npos) return -1;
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
  if (dir == nullptr) return resources;
  long count = 0;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  closedir(dir);
  resources.fds = count;
  resources.valid = resources.rssKiB >= 0 && resources.threads >= 0;
  return resources;
}

}  // namespace krel_bench
