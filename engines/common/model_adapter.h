// ModelAdapter: the adapter skeleton of the image engines (FaceDetect,
// NeuralFaceDetect, TextDetect). An engine reads its settings into a Config,
// loads a Model from them and answers Process with the model in force; the
// skeleton does the rest the same way for each:
//
//   Init      ReadConfig, then Load; on success the new model replaces the old
//             one and LogInitSuccess runs. A failure (logged "<type> Init
//             failed: ...") keeps the model in force before it (none on the
//             first Init). No exception leaves Init.
//   Deinit    drops the model; Process then fails until the next Init.
//   Process   "<type> Process failed: not initialised" without a model;
//             otherwise ProcessWith the model in force. No exception leaves
//             Process.
//   RegisterListener accepts and keeps nothing: the engines send no events.
//
// `exceptionText` is the longest exception text those lines carry.
//
// Threading: every operation may run on any thread, also concurrently with the
// others. The model is swapped in a ModelSlot, so a Process that started
// before a re-Init finishes with the model it started with; the hooks must be
// safe to run concurrently (Load and ProcessWith on different threads).
// Ownership: the adapter holds the model in force; a Process holds its own
// reference for the length of the call.
#ifndef KREL_ENGINES_COMMON_MODEL_ADAPTER_H_
#define KREL_ENGINES_COMMON_MODEL_ADAPTER_H_

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "krel/engine_adapter.h"
#include "krel/engine_sdk.h"
#include "model_slot.h"

namespace krel {
namespace engine_image {

template <typename Config, typename Model>
class ModelAdapter : public IEngineAdapter {
 public:
  int Init(Context& configuration) final {
    try {
      Config config;
      if (ReadConfig(configuration, config) != 0) {
        KREL_ENGINE_LOGE(tag_, "%s Init failed: invalid configuration", tag_);
        return 1;
      }
      std::shared_ptr<const Model> model = Load(config);
      if (model == nullptr) return 1;
      model_.Replace(std::move(model));
      LogInitSuccess(config);
      return 0;
    } catch (const std::exception& e) {
      KREL_ENGINE_LOGE(tag_, "%s Init failed: %.*s", tag_, exceptionText_, e.what());
      return 1;
    }
  }

  int Deinit() final {
    model_.Clear();
    KREL_ENGINE_LOGI(tag_, "%s Deinit success", tag_);
    return 0;
  }

  int RegisterListener(std::shared_ptr<rpc::IRPCListener>& listener) final { return 0; }

  int Process(Context& inPara, std::vector<std::shared_ptr<SharedMemoryTensor>>& inputTensors,
              std::vector<std::shared_ptr<SharedMemoryTensor>>& outputTensors, Context& outPara) final {
    try {
      std::shared_ptr<const Model> model = model_.Current();
      if (model == nullptr) {
        KREL_ENGINE_LOGE(tag_, "%s Process failed: not initialised", tag_);
        return 1;
      }
      return ProcessWith(*model, inPara, inputTensors, outputTensors, outPara);
    } catch (const std::exception& e) {
      // OpenCV reports by exception (and allocation can always fail); nothing
      // of it may escape into the server.
      KREL_ENGINE_LOGE(tag_, "%s Process failed: %.*s", tag_, exceptionText_, e.what());
      return 1;
    }
  }

 protected:
  // `tag` is the engine's log tag and service type; both must outlive the
  // adapter (string literals).
  ModelAdapter(const char* tag, int exceptionText) : tag_(tag), exceptionText_(exceptionText) {}
  ~ModelAdapter() override = default;

  // 0, or 1 when the configuration is invalid (logged why).
  virtual int ReadConfig(const Context& configuration, Config& config) = 0;
  // The model of `config`, or null (logged "<type> Init failed: ...").
  virtual std::shared_ptr<const Model> Load(const Config& config) = 0;
  virtual void LogInitSuccess(const Config& config) = 0;
  // Process with `model`. 0 success; 1 (logged) failure. May throw.
  virtual int ProcessWith(const Model& model, const Context& inPara,
                          const std::vector<std::shared_ptr<SharedMemoryTensor>>& inputTensors,
                          const std::vector<std::shared_ptr<SharedMemoryTensor>>& outputTensors, Context& outPara) = 0;

 private:
  const char* const tag_;
  const int exceptionText_;
  ModelSlot<Model> model_;
};

}  // namespace engine_image
}  // namespace krel

#endif  // KREL_ENGINES_COMMON_MODEL_ADAPTER_H_
