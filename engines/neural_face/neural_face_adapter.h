// NeuralFaceAdapter: the engine adapter of the service type
// "NeuralFaceDetect", which finds faces and their six keypoints with the
// BlazeFace network through OpenCV DNN.
//
// Init reads the settings of neural_face_config.h and loads the model. A
// failed Init logs why and keeps the settings in force before it (none on the
// first Init). Deinit drops them; Process then fails until the next
// successful Init.
//
// Process parameters (inPara), as for FaceDetect:
//   "inputDescription"   required: the description string of the one input
//                        tensor (GRAY8, RGB888, BGR888, RGBA8888, NV12, NV21)
//   "outputDescription"  optional: one output tensor (GRAY8, RGB888, BGR888 or
//                        RGBA8888) of the input's size; the input is written
//                        into it with every face framed (red; white in GRAY8)
//                        and its keypoints marked (green; black in GRAY8).
//                        Output tensors without it are refused.
// Results (outPara), one entry per face, joined with ';', sorted top to
// bottom, then left to right:
//   "faces"      the number of faces, decimal
//   "boxes"      "x,y,w,h" in input pixels
//   "scores"     the score, 0 to 1, three decimals
//   "landmarks"  "x,y" of the six keypoints, joined with ',' (right eye, left
//                eye, nose tip, mouth, right ear, left ear; "right" is the
//                person's)
// The engine sends no events.
//
// Threading: every operation may run on any thread, also concurrently. The
// detector is a shared immutable object swapped at Init (model_adapter.h); a
// Process that started before a re-Init finishes with the settings it started
// with.
#ifndef KREL_ENGINES_NEURAL_FACE_NEURAL_FACE_ADAPTER_H_
#define KREL_ENGINES_NEURAL_FACE_NEURAL_FACE_ADAPTER_H_

#include <memory>
#include <vector>

#include "blazeface_detector.h"
#include "krel/engine_adapter.h"
#include "model_adapter.h"
#include "neural_face_config.h"

namespace krel {
namespace neural_face {

class NeuralFaceAdapter : public engine_image::ModelAdapter<NeuralFaceConfig, BlazeFaceDetector> {
 public:
  NeuralFaceAdapter();
  ~NeuralFaceAdapter() override = default;

 private:
  int ReadConfig(const Context& configuration, NeuralFaceConfig& config) override;
  std::shared_ptr<const BlazeFaceDetector> Load(const NeuralFaceConfig& config) override;
  void LogInitSuccess(const NeuralFaceConfig& config) override;
  int ProcessWith(const BlazeFaceDetector& model, const Context& inPara,
                  const std::vector<std::shared_ptr<SharedMemoryTensor>>& inputTensors,
                  const std::vector<std::shared_ptr<SharedMemoryTensor>>& outputTensors, Context& outPara) override;
};

}  // namespace neural_face
}  // namespace krel

#endif  // KREL_ENGINES_NEURAL_FACE_NEURAL_FACE_ADAPTER_H_
