// One client process of the soak test. It connects to the host through the
// client SDK and, until its time is up, runs a mixed round again and again:
// init (with a configuration naming this client), process with an input and
// an output tensor of its own bytes, sometimes a re-init or a de-init and a
// second process, then destroy; a few services are kept alive across rounds
// and used again later. Every reply is checked against what this process
// sent: the echoed message, the configuration the engine reports, and every
// byte of the output tensor. A reply carrying another client's data, or any
// failure, is printed and makes the process exit 1.
//
//   soak_client SOCKET ENGINE SECONDS SEED
//
// Prints "rounds N calls M" on success.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "krel/client/engine_client.h"
#include "krel/client/shared_region.h"

namespace {

using krel::Context;
using krel::client::EngineClient;
using krel::client::ServiceId;
using krel::client::SharedRegion;

struct Kept {
  ServiceId id = 0;
  std::string token;  // the configuration it was initialised with
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "soak_client %d: %s\n", static_cast<int>(getpid()), what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Fail("usage: soak_client SOCKET ENGINE SECONDS SEED");
  krel::client::EngineClientOptions options;
  options.socketPath = argv[1];
  const std::string engine = argv[2];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
  std::mt19937 random(static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  const std::string me = std::to_string(getpid());

  krel::StatusOr<EngineClient> connected = EngineClient::Connect(options);
  if (!connected.ok()) return Fail("connect: " + connected.status().ToString());
  EngineClient& client = *connected;

  std::vector<Kept> kept;
  long rounds = 0;
  long calls = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    const std::string token = me + "/" + std::to_string(rounds);

    // A service of its own, or one kept from an earlier round.
    Kept service;
    if (!kept.empty() && random() % 3 == 0) {
      service = kept.back();
      kept.pop_back();
    } else {
      Context config;
      config.paramMap["token"] = token;
      krel::StatusOr<ServiceId> id = client.Init("Echo", engine, config);
      ++calls;
      if (!id.ok()) return Fail("init: " + id.status().ToString());
      service = {*id, token};
    }

    if (random() % 4 == 0) {
      Context config;
      config.paramMap["token"] = token;
      if (!client.Reinit(service.id, config).ok()) return Fail("reinit of " + std::to_string(service.id));
      ++calls;
      service.token = token;
    }

    // Tensors of this round's own bytes.
    const size_t size = 1 + random() % 65536;
    krel::StatusOr<SharedRegion> input = SharedRegion::Create(size);
    krel::StatusOr<SharedRegion> output = SharedRegion::Create(size);
    if (!input.ok() || !output.ok()) return Fail("regions");
    for (size_t i = 0; i < size; ++i) input->Data()[i] = static_cast<uint8_t>(random());

    const int processes = 1 + static_cast<int>(random() % 3);
    for (int p = 0; p < processes; ++p) {
      Context params;
      params.paramMap["op"] = "increment";
      params.paramMap["msg"] = token + "#" + std::to_string(p);
      krel::StatusOr<Context> out = client.Process(service.id, params, {*input}, {*output});
      ++calls;
      if (!out.ok()) return Fail("process: " + out.status().ToString());
      if (out->paramMap["echo"] != params.paramMap["msg"]) {
        return Fail("reply echoes [" + out->paramMap["echo"] + "], sent [" + params.paramMap["msg"] + "]");
      }
      if (out->paramMap["config.token"] != service.token) {
        return Fail("service " + std::to_string(service.id) + " reports configuration [" +
                    out->paramMap["config.token"] + "], expected [" + service.token + "]");
      }
      for (size_t i = 0; i < size; ++i) {
        if (output->Data()[i] != static_cast<uint8_t>(input->Data()[i] + 1)) {
          return Fail("output byte " + std::to_string(i) + " of " + std::to_string(size) + " is wrong");
        }
      }
      if (p == 0 && random() % 5 == 0) {
        if (!client.Deinit(service.id).ok()) return Fail("deinit");
        ++calls;
        Context config;
        config.paramMap["token"] = service.token;
        if (!client.Reinit(service.id, config).ok()) return Fail("init after deinit");
        ++calls;
      }
    }

    // Keep a few services for later rounds; destroy the rest.
    if (kept.size() < 4 && random() % 2 == 0) {
      kept.push_back(service);
    } else {
      if (!client.Destroy(service.id).ok()) return Fail("destroy of " + std::to_string(service.id));
      ++calls;
      // A destroyed service is gone for good.
      Context params;
      params.paramMap["quiet"] = "1";
      if (client.Process(service.id, params).ok()) return Fail("a destroyed service still answers");
      ++calls;
    }
  }
  for (const Kept& service : kept) {
    if (!client.Destroy(service.id).ok()) return Fail("final destroy");
    ++calls;
  }
  std::printf("rounds %ld calls %ld\n", rounds, calls);
  return 0;
}
