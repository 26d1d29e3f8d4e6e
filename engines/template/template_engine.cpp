// Template engine: a complete, minimal engine library to copy when writing a
// new one. It registers the service type "Template" and shows each thing an
// engine does:
//
//   Init              reads and validates its configuration from the Context
//   RegisterListener  keeps a copy of the client's listener
//   Process           rebuilds the client's input image from a memory tensor
//                     and a description string, writes an output image into
//                     the client's output tensor, fills the output Context and
//                     sends an event through the kept listener
//
// What it computes is deliberately trivial: it counts the pixels of a GRAY8 or
// BGR888 image whose brightness (for BGR888 the mean of the three channels)
// is at or above a threshold and, when asked, writes the thresholded image.
//
// Configuration (Init):
//   "threshold"          0 to 255, default 128
// Other keys are ignored with a warning line (krel::sdk::ReportUnknownKeys).
// Process parameters (inPara):
//   "inputDescription"   required: description string of the one input
//                        tensor (a GRAY8 or BGR888 image record)
//   "outputDescription"  optional: description string of one output tensor, a
//                        GRAY8 or BGR888 image of the input's size; receives
//                        255 (in every channel) where the input is at or above
//                        the threshold, else 0
// Results (outPara):
//   "brightPixels"       the count, in decimal
//   "error"              on a failed Process only: why (an exception's text
//                        when one was thrown), for the client (the server
//                        sends nothing else of a failed call's outPara)
// Event: code kProcessedEvent, with one region holding the count as decimal
// text, sent after every successful Process if a listener is kept.
//
// Threading: the server does not serialise calls into one adapter. Init,
// RegisterListener and Process may run at the same time on different
// threads, so the adapter's state sits behind mutex_ and Process works on a
// copy taken at its start. The listener is called outside the lock: sending
// an event may block on the client's connection.
// Ownership: the adapter owns its copy of the listener. The image buffers map
// the client's regions only while Process runs; the tensors' descriptors
// belong to the request. The event region is created and closed here; the
// host sends the client a duplicate of its descriptor.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "krel/buffer/image_buffer.h"
#include "krel/engine_adapter.h"
#include "krel/engine_sdk.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_handle.h"
#include "krel/tensor_util.h"

#define TEMPLATE_LOGI(fmt, ...) KREL_ENGINE_LOGI("Template", fmt, ##__VA_ARGS__)
#define TEMPLATE_LOGE(fmt, ...) KREL_ENGINE_LOGE("Template", fmt, ##__VA_ARGS__)

namespace template_engine {

// Event code of "an image was processed"; clients of this engine match on it.
constexpr int kProcessedEvent = 1;

class TemplateAdapter : public krel::IEngineAdapter {
 public:
  // Keep the constructor trivial: it runs inside the creator, where a failure
  // can only show as an empty pointer. Anything that may fail goes in Init.
  TemplateAdapter() = default;

  int Init(krel::Context& configuration) override {
    // A misspelt key is named in the log, with the keys this engine knows.
    krel::sdk::ReportUnknownKeys("Template", configuration, {"threshold"});
    int threshold = 128;
    // Every reference argument lives only for the call: read what you need
    // now, copy what you keep.
    if (const std::string* text = krel::sdk::FindParam(configuration, "threshold")) {
      if (!krel::sdk::ParseInt(*text, threshold) || threshold < 0 || threshold > 255) {
        // Bound what a client's text can put into the log.
        TEMPLATE_LOGE("Init failed: invalid threshold [%.32s]", text->c_str());
        return 1;  // the previous configuration stays in force
      }
    }
    krel::MutexLock lock(&mutex_);
    threshold_ = threshold;
    initialised_ = true;
    return 0;
  }

  int Deinit() override {
    krel::MutexLock lock(&mutex_);
    initialised_ = false;
    return 0;
  }

  int RegisterListener(std::shared_ptr<krel::rpc::IRPCListener>& listener) override {
    // `listener` is the server's own map entry; copy the shared pointer. It
    // may be empty when the client has not supplied a listener yet.
    krel::MutexLock lock(&mutex_);
    listener_ = listener;
    return 0;
  }

  int Process(krel::Context& inPara, std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& inputTensors,
              std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& outputTensors, krel::Context& outPara) override {
    // Failures are returned by value; nothing may throw into the server, so
    // everything is caught: std::exception and its kin (std::bad_alloc,
    // cv::Exception) with their text, then anything else.
    try {
      std::string failure;
      if (ProcessImpl(inPara, inputTensors, outputTensors, outPara, failure) == 0) return 0;
      return Failed(outPara, failure.c_str());
    } catch (const std::exception& e) {
      return Failed(outPara, e.what());
    } catch (...) {
      return Failed(outPara, "an exception that is not a std::exception");
    }
  }

 private:
  int ProcessImpl(const krel::Context& inPara, const std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& inputs,
                  const std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& outputs, krel::Context& outPara,
                  std::string& failure) {
    int threshold = 0;
    std::shared_ptr<krel::rpc::IRPCListener> listener;
    {
      krel::MutexLock lock(&mutex_);
      if (!initialised_) {
        failure = "not initialised";
        return 1;
      }
      threshold = threshold_;
      listener = listener_;
    }

    // 1. The input image. The tensors are bare descriptors; the description
    //    string says how to read each one. The utility returns one buffer per
    //    tensor or nothing at all, and has logged why.
    const std::string* inputDescription = krel::sdk::FindParam(inPara, "inputDescription");
    if (inputDescription == nullptr || inputs.size() != 1) {
      failure = "expected one input tensor and an inputDescription";
      return 1;
    }
    krel::ITensorUtil* util = GetTensorUtilForServer();
    std::vector<std::shared_ptr<krel::IImageBuffer>> images = util->RecoverImageBuffers(*inputDescription, inputs);
    if (images.size() != 1) {
      failure = "the input tensor does not match its inputDescription";
      return 1;
    }
    const krel::IImageBuffer& image = *images[0];
    const int inputChannels = Channels(image.Format());
    if (inputChannels == 0) {
      failure = "the input must be GRAY8 or BGR888";
      return 1;
    }

    // 2. The optional output image, of the same size. The buffer library has
    //    checked that width, height and stride fit the client's region.
    std::shared_ptr<krel::IImageBuffer> output;
    if (const std::string* outputDescription = krel::sdk::FindParam(inPara, "outputDescription")) {
      std::vector<std::shared_ptr<krel::IImageBuffer>> outs = util->RecoverImageBuffers(*outputDescription, outputs);
      if (outs.size() != 1) {
        failure = "the output tensor does not match its outputDescription";
        return 1;
      }
      output = outs[0];
      if (Channels(output->Format()) == 0 || output->Width() != image.Width() || output->Height() != image.Height()) {
        failure = "the output must be a GRAY8 or BGR888 image of the input's size";
        return 1;
      }
    }

    // 3. The work. Rows are `Stride()` bytes apart; only the first Width()
    //    bytes of a row are pixels. The client sees output writes at once.
    const int outputChannels = output ? Channels(output->Format()) : 0;
    uint64_t bright = 0;
    for (int32_t y = 0; y < image.Height(); ++y) {
      const uint8_t* row = image.Data() + static_cast<size_t>(y) * static_cast<size_t>(image.Stride());
      uint8_t* outRow =
          output ? output->Data() + static_cast<size_t>(y) * static_cast<size_t>(output->Stride()) : nullptr;
      for (int32_t x = 0; x < image.Width(); ++x) {
        const uint8_t* pixel = row + static_cast<size_t>(x) * static_cast<size_t>(inputChannels);
        const int brightness = inputChannels == 1 ? pixel[0] : (pixel[0] + pixel[1] + pixel[2]) / 3;
        bool on = brightness >= threshold;
        bright += on ? 1 : 0;
        if (outRow != nullptr) {
          std::memset(outRow + static_cast<size_t>(x) * static_cast<size_t>(outputChannels), on ? 255 : 0,
                      static_cast<size_t>(outputChannels));
        }
      }
    }

    // 4. The reply parameters.
    std::string count = std::to_string(bright);
    outPara.paramMap["brightPixels"] = count;

    // 5. The event. A failed send (the client has gone) is not a failure of
    //    the request.
    if (listener != nullptr && SendCountEvent(*listener, count) != 0) {
      TEMPLATE_LOGE("event %d not delivered", kProcessedEvent);
    }
    return 0;
  }

  // Reports a failed Process: the reason goes to the log and, under "error"
  // (krel::kEngineErrorKey), to the client, which krel prints. Returns the
  // failure code. Never throws: a reason that cannot be stored for want of
  // memory is only logged.
  static int Failed(krel::Context& outPara, const char* why) noexcept {
    TEMPLATE_LOGE("Process failed: %s", why);
    try {
      outPara.paramMap["error"] = why;
    } catch (...) {
    }
    return 1;
  }

  // Bytes per pixel of the formats this engine reads and writes; 0 for others.
  static int Channels(krel::PixelFormat format) {
    if (format == krel::PixelFormat::GRAY8) return 1;
    if (format == krel::PixelFormat::BGR888) return 3;
    return 0;
  }

  // Puts `text` into a new shared-memory region and sends it with the event.
  // The region's descriptor stays ours: the host duplicates what it sends, so
  // it is closed (by UniqueFd) as soon as OnEvent returns.
  static int SendCountEvent(krel::rpc::IRPCListener& listener, const std::string& text) {
    krel::UniqueFd region(memfd_create("template-event", MFD_CLOEXEC));
    if (!region.valid() || ftruncate(region.get(), static_cast<off_t>(text.size())) != 0 ||
        pwrite(region.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      return 1;
    }
    std::vector<krel::rpc::RpcHandle> handles(1);
    handles[0].fd = region.get();
    handles[0].size = static_cast<uint32_t>(text.size());
    return listener.OnEvent(kProcessedEvent, handles);
  }

  krel::Mutex mutex_;
  int threshold_ KREL_GUARDED_BY(mutex_) = 128;
  bool initialised_ KREL_GUARDED_BY(mutex_) = false;
  std::shared_ptr<krel::rpc::IRPCListener> listener_ KREL_GUARDED_BY(mutex_);
};

}  // namespace template_engine

// Exports `extern "C" void Create_Template(std::shared_ptr<krel::IEngineAdapter>&)`,
// which the server resolves for the service type "Template".
KREL_DEFINE_ENGINE(Template, template_engine::TemplateAdapter)
