// Builds a process request with the installed client protocol headers and
// reads its fixed part back with the installed command schema.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "krel/client/request_builder.h"
#include "krel/engine_command_schema.h"

int main() {
  krel::Context inPara;
  inPara.paramMap["k"] = "v";
  krel::client::Region region = krel::client::BuildProcessRequest(101, 2, 3, inPara);
  if (!region.valid()) return 1;
  // Item buffer: a uint32 length, then the fixed part.
  unsigned char bytes[4 + sizeof(krel::FixedSizeInfo)];
  if (pread(region.handle().fd, bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) return 1;
  krel::FixedSizeInfo fixed;
  std::memcpy(&fixed, bytes + 4, sizeof(fixed));
  if (fixed.serviceId != 101 || fixed.inputCount != 2 || fixed.outputCount != 3) return 1;
  std::printf("process request of %u bytes for command %d\n", region.size(), krel::kEngineCommandProcess);
  return 0;
}
