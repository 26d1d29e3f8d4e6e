// FaceDetectAdapter: the engine adapter of the service type "FaceDetect",
// which finds frontal faces in a client's image with an OpenCV cascade.
//
// Init reads the settings of face_detect_config.h from its Context and loads
// the cascade. A failed Init logs why and keeps the settings that were in
// force before it (none on the first Init). Deinit drops them; Process then
// fails until the next successful Init.
//
// Process parameters (inPara):
//   "inputDescription"   required: the description string of the one input
//                        tensor, the raw bytes of its item buffer (one image
//                        record: GRAY8, RGB888, BGR888, RGBA8888, NV12, NV21)
//   "outputDescription"  optional: the description string of one output
//                        tensor (GRAY8, RGB888, BGR888 or RGBA8888, of the
//                        input's width and height). When present, the input
//                        is written into it in its format and every face is
//                        framed (red, or white in GRAY8). Output tensors
//                        without it are refused.
// Results (outPara):
//   "faces"  the number of faces, in decimal ("0" when none)
//   "boxes"  "x,y,w,h" per face in pixels, joined with ';', sorted top to
//            bottom, then left to right; empty when none
// The engine sends no events; RegisterListener accepts and keeps nothing.
//
// Threading: every operation may run on any thread, also concurrently with
// the others (model_adapter.h). The current detector is a shared immutable
// object swapped at Init, so a Process that started before a re-Init finishes
// with the settings it started with; detections themselves run in parallel
// (see face_detector.h).
// Ownership: the adapter owns its detector; the image buffers of one Process
// map the client's regions for the duration of that call only.
#ifndef KREL_ENGINES_FACE_DETECT_FACE_DETECT_ADAPTER_H_
#define KREL_ENGINES_FACE_DETECT_FACE_DETECT_ADAPTER_H_

#include <memory>
#include <vector>

#include "face_detect_config.h"
#include "face_detector.h"
#include "krel/engine_adapter.h"
#include "model_adapter.h"

namespace krel {
namespace face_detect {

class FaceDetectAdapter : public engine_image::ModelAdapter<FaceDetectConfig, FaceDetector> {
 public:
  FaceDetectAdapter();
  ~FaceDetectAdapter() override = default;

 private:
  int ReadConfig(const Context& configuration, FaceDetectConfig& config) override;
  std::shared_ptr<const FaceDetector> Load(const FaceDetectConfig& config) override;
  void LogInitSuccess(const FaceDetectConfig& config) override;
  int ProcessWith(const FaceDetector& model, const Context& inPara,
                  const std::vector<std::shared_ptr<SharedMemoryTensor>>& inputTensors,
                  const std::vector<std::shared_ptr<SharedMemoryTensor>>& outputTensors, Context& outPara) override;
};

}  // namespace face_detect
}  // namespace krel

#endif  // KREL_ENGINES_FACE_DETECT_FACE_DETECT_ADAPTER_H_
