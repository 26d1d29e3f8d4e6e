// A test engine that uses both facilities the server exports, from inside a
// Process call: the tensor utility (to read its input images and write its
// output tensor) and the service factory (a creator registered while the
// library is opened, another from inside Process).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "krel/buffer/image_buffer.h"
#include "krel/buffer/neural_network_buffer.h"
#include "krel/engine_adapter.h"
#include "krel/engine_service_factory.h"
#include "krel/tensor_util.h"

namespace {

class EchoService : public krel::IEngineService {
 public:
  int Call(const krel::Context& request, krel::Context& reply) override {
    auto found = request.paramMap.find("say");
    if (found == request.paramMap.end()) return 1;
    reply.paramMap["echo"] = found->second;
    return 0;
  }
};

std::shared_ptr<krel::IEngineService> CreateEcho() { return std::make_shared<EchoService>(); }

// Registered while the library is being opened, as engines register theirs.
const int g_registeredAtLoad = krel::EngineServiceFactory::GetInstance().RegisterCreator("TuProbe.echo", &CreateEcho);

// Sums the bytes of each input image's pixels (row padding excluded) into
// element i of the single INT32 output tensor.
class ProbeAdapter : public krel::IEngineAdapter {
 public:
  int Init(krel::Context&) override { return 0; }
  int Deinit() override { return 0; }
  int RegisterListener(std::shared_ptr<krel::rpc::IRPCListener>&) override { return 0; }

  int Process(krel::Context& inPara, std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& inputTensors,
              std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& outputTensors, krel::Context& outPara) override {
    krel::ITensorUtil* util = GetTensorUtilForServer();
    outPara.paramMap["tensorUtil"] = std::to_string(reinterpret_cast<uintptr_t>(util));
    outPara.paramMap["registeredAtLoad"] = std::to_string(g_registeredAtLoad);
    outPara.paramMap["registeredInProcess"] =
        std::to_string(krel::EngineServiceFactory::GetInstance().RegisterCreator("TuProbe.fromProcess", &CreateEcho));

    std::shared_ptr<krel::IEngineService> echo =
        krel::EngineServiceFactory::GetInstance().CreateService("TuProbe.echo");
    krel::Context reply;
    if (!echo || echo->Call(inPara, reply) != 0) return 1;
    outPara.paramMap["echo"] = reply.paramMap["echo"];

    std::vector<std::shared_ptr<krel::IImageBuffer>> images =
        util->RecoverImageBuffers(inPara.paramMap["imageInfo"], inputTensors);
    std::vector<std::shared_ptr<krel::INeuralNetworkBuffer>> sums =
        util->RecoverNeuralNetworkBuffers(inPara.paramMap["sumInfo"], outputTensors);
    if (images.size() != inputTensors.size() || sums.size() != 1) return 2;
    if (sums[0]->Type() != krel::ElementType::INT32 || sums[0]->ElementCount() < images.size()) return 3;

    int32_t* out = static_cast<int32_t*>(sums[0]->Data());
    for (size_t i = 0; i < images.size(); ++i) {
      const krel::IImageBuffer& image = *images[i];
      const size_t rowBytes = static_cast<size_t>(image.Width()) * krel::PixelFormatBytesPerPixel(image.Format());
      int32_t sum = 0;
      for (int32_t y = 0; y < image.Height(); ++y) {
        const uint8_t* row = image.Data() + static_cast<size_t>(y) * image.Stride();
        for (size_t x = 0; x < rowBytes; ++x) sum += row[x];
      }
      out[i] = sum;
    }
    outPara.paramMap["images"] = std::to_string(images.size());
    return 0;
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void Create_TuProbe(std::shared_ptr<krel::IEngineAdapter>& out) {
  out = std::make_shared<ProbeAdapter>();
}
