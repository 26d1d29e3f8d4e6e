// The NeuralFaceDetect engine, opened as the server opens it, with the real
// BlazeFace model, on the sample images in real memfd regions through the real
// tensor utility and buffer library. FaceDetect, opened the same way, is the
// reference for where the portrait's face is.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "image_engine_test_support.h"

namespace krel {
namespace test {
namespace {

const std::string kModel = std::string(KREL_MODELS_DIR) + "/blazeface-front-128.onnx";

class NeuralFaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    creator_ = LoadEngineCreator(NEURAL_FACE_ENGINE_PATH, "NeuralFaceDetect");
    portrait_ = cv::imread(SAMPLES_DIR "/astronaut.png", cv::IMREAD_COLOR);
    coffee_ = cv::imread(SAMPLES_DIR "/coffee.png", cv::IMREAD_COLOR);
  }

  void SetUp() override {
    ASSERT_NE(creator_, nullptr);
    ASSERT_EQ(portrait_.cols, 512);
    ASSERT_FALSE(coffee_.empty());
    adapter_ = NewAdapter();
    ASSERT_NE(adapter_, nullptr);
    Context config;  // the default model, found beside the build tree's engines
    ASSERT_EQ(adapter_->Init(config), 0);
  }

  static std::shared_ptr<IEngineAdapter> NewAdapter() { return test::NewAdapter(creator_); }

  // The result of a Process that must succeed, checked for consistency: as
  // many boxes, scores and landmark rows as "faces" says.
  std::map<std::string, std::string> Detect(const ImageRegion& input, const ImageRegion* output = nullptr) {
    Context outPara;
    EXPECT_EQ(RunProcess(*adapter_, input, outPara, output), 0);
    const size_t faces = ParseBoxes(outPara.paramMap["boxes"]).size();
    EXPECT_EQ(outPara.paramMap["faces"], std::to_string(faces));
    EXPECT_EQ(Split(outPara.paramMap["scores"], ';').size(), faces);
    EXPECT_EQ(ParseRows(outPara.paramMap["landmarks"], 12).size(), faces);
    EXPECT_EQ(outPara.paramMap.size(), 4u);
    return outPara.paramMap;
  }

  static EngineAdapterCreator* creator_;
  static cv::Mat portrait_;
  static cv::Mat coffee_;
  std::shared_ptr<IEngineAdapter> adapter_;
};

EngineAdapterCreator* NeuralFaceTest::creator_ = nullptr;
cv::Mat NeuralFaceTest::portrait_;
cv::Mat NeuralFaceTest::coffee_;

// FaceDetect's box of the portrait's face, in process.
Box CascadeFace(const ImageRegion& input) {
  EngineAdapterCreator* creator = LoadEngineCreator(FACE_DETECT_ENGINE_PATH, "FaceDetect");
  std::shared_ptr<IEngineAdapter> cascade;
  creator(cascade);
  Context config, inPara, outPara;
  EXPECT_EQ(cascade->Init(config), 0);
  inPara.paramMap["inputDescription"] = input.Description();
  TensorList inputs{input.Tensor()}, outputs;
  EXPECT_EQ(cascade->Process(inPara, inputs, outputs, outPara), 0);
  std::vector<Box> boxes = ParseBoxes(outPara.paramMap["boxes"]);
  EXPECT_EQ(boxes.size(), 1u);
  return boxes.empty() ? Box{} : boxes[0];
}

// One face, overlapping the cascade's, with its six keypoints inside its box:
// the eyes above the nose, the nose above the mouth, the eyes either side of
// the nose.
void ExpectPortraitFace(const std::map<std::string, std::string>& result, const Box& reference) {
  ASSERT_EQ(result.at("faces"), "1");
  std::vector<Box> boxes = ParseBoxes(result.at("boxes"));
  ASSERT_EQ(boxes.size(), 1u);
  const cv::Rect box = boxes[0].Rect();
  EXPECT_GE(Iou(box, reference.Rect()), 0.5) << result.at("boxes");
  EXPECT_GE(std::stod(result.at("scores")), 0.75);
  std::vector<std::vector<int>> rows = ParseRows(result.at("landmarks"), 12);
  ASSERT_EQ(rows.size(), 1u);
  std::vector<cv::Point> points;
  for (int k = 0; k < 6; ++k) points.emplace_back(rows[0][2 * k], rows[0][2 * k + 1]);
  for (const cv::Point& p : points) {
    EXPECT_TRUE(box.contains(p) || p.x == box.x + box.width || p.y == box.y + box.height)
        << p << " outside " << box;
  }
  const cv::Point rightEye = points[0], leftEye = points[1], nose = points[2], mouth = points[3];
  EXPECT_LT(rightEye.x, nose.x);  // the person's right eye is on the picture's left
  EXPECT_GT(leftEye.x, nose.x);
  EXPECT_LT(std::max(rightEye.y, leftEye.y), nose.y + 2);
  EXPECT_LT(nose.y, mouth.y);
}

TEST_F(NeuralFaceTest, FindsTheOneFaceOfThePortraitWithItsKeypoints) {
  auto input = MakeImage(portrait_, PixelFormat::BGR888);
  ExpectPortraitFace(Detect(*input), CascadeFace(*input));
}

TEST_F(NeuralFaceTest, FindsNoFaceInTheCoffeeCup) {
  auto input = MakeImage(coffee_, PixelFormat::RGB888);
  std::map<std::string, std::string> result = Detect(*input);
  EXPECT_EQ(result["faces"], "0");
  EXPECT_EQ(result["boxes"], "");
  EXPECT_EQ(result["scores"], "");
  EXPECT_EQ(result["landmarks"], "");
}

// A picture that is not square is letterboxed, not stretched: the upper part
// of the portrait gives the same face as the whole.
TEST_F(NeuralFaceTest, BoxesAreInInputPixelsForAnyAspectRatio) {
  auto square = MakeImage(portrait_, PixelFormat::BGR888);
  std::vector<Box> reference = ParseBoxes(Detect(*square)["boxes"]);
  ASSERT_EQ(reference.size(), 1u);
  auto input = MakeImage(portrait_(cv::Rect(0, 0, 512, 320)).clone(), PixelFormat::BGR888);
  std::vector<Box> boxes = ParseBoxes(Detect(*input)["boxes"]);
  ASSERT_EQ(boxes.size(), 1u);
  cv::Rect expected = reference[0].Rect();
  EXPECT_GE(Iou(boxes[0].Rect(), expected), 0.7) << boxes[0].Rect() << " vs " << expected;
}

class NeuralFaceInputTest : public NeuralFaceTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(NeuralFaceInputTest, FindsTheFaceInEveryInputFormat) {
  auto reference = MakeImage(portrait_, PixelFormat::BGR888);
  const Box cascade = CascadeFace(*reference);
  const InputCase& c = GetParam();
  auto input = MakeImage(portrait_, c.format, c.padding, c.offset);
  ExpectPortraitFace(Detect(*input), cascade);
}

INSTANTIATE_TEST_SUITE_P(Formats, NeuralFaceInputTest, ::testing::ValuesIn(InputCases()),
                         CaseName());

class NeuralFaceOutputTest : public NeuralFaceTest, public ::testing::WithParamInterface<OutputCase> {};

// The output holds the input with the face framed in the main colour and the
// keypoints in the second one; far from the face it is the input; row padding
// is left alone.
TEST_P(NeuralFaceOutputTest, DrawsTheFaceAndItsKeypoints) {
  const OutputCase& c = GetParam();
  auto input = MakeImage(portrait_, c.input);
  auto output = MakeOutput(512, 512, c.output, c.padding);
  std::map<std::string, std::string> result = Detect(*input, output.get());
  std::vector<Box> boxes = ParseBoxes(result["boxes"]);
  ASSERT_EQ(boxes.size(), 1u);
  const Box& face = boxes[0];
  cv::Mat drawn = OutputAsBgr(*output);
  const bool gray = c.output == PixelFormat::GRAY8;
  const cv::Vec3b main = gray ? cv::Vec3b(255, 255, 255) : cv::Vec3b(0, 0, 255);
  const cv::Vec3b second = gray ? cv::Vec3b(0, 0, 0) : cv::Vec3b(0, 255, 0);
  EXPECT_EQ(drawn.at<cv::Vec3b>(face.y, face.x + face.w / 2), main);
  EXPECT_EQ(drawn.at<cv::Vec3b>(face.y + face.h / 2, face.x), main);
  std::vector<std::vector<int>> points = ParseRows(result["landmarks"], 12);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(drawn.at<cv::Vec3b>(points[0][5], points[0][4]), second);  // the nose

  ExpectConvertedInput(*output, portrait_, c.input, {cv::Point(5, 5), cv::Point(500, 20), cv::Point(30, 480)});
  ExpectRowPaddingUntouched(*output, c.padding);
}

INSTANTIATE_TEST_SUITE_P(Formats, NeuralFaceOutputTest,
                         ::testing::Values(OutputCase{"BgrToBgr", PixelFormat::BGR888, PixelFormat::BGR888, 0},
                                           OutputCase{"RgbToGrayPadded", PixelFormat::RGB888, PixelFormat::GRAY8, 9},
                                           OutputCase{"GrayToRgba", PixelFormat::GRAY8, PixelFormat::RGBA8888, 0},
                                           OutputCase{"Nv12ToRgb", PixelFormat::NV12, PixelFormat::RGB888, 0}),
                         CaseName());

class NeuralFaceBadRequestTest : public NeuralFaceTest, public ::testing::WithParamInterface<BadRequestCase> {};

// A refused request fails by value with an error line, fills no reply, leaks no
// descriptor or mapping, leaves the output untouched; the next request works.
TEST_P(NeuralFaceBadRequestTest, IsRefusedWithoutHarm) {
  auto input = MakeImage(portrait_, PixelFormat::BGR888);
  auto output = MakeOutput(512, 512, PixelFormat::BGR888);
  ExpectRefusedWithoutHarm(*adapter_, GetParam(), *input, *output, "NeuralFaceDetect Process failed");
  EXPECT_EQ(Detect(*input)["faces"], "1");
}

INSTANTIATE_TEST_SUITE_P(Requests, NeuralFaceBadRequestTest, ::testing::ValuesIn(BadRequests()),
                         CaseName());

class NeuralFaceBadConfigTest : public NeuralFaceTest, public ::testing::WithParamInterface<BadConfigCase> {};

// A bad value fails Init with a clear line and keeps the settings in force:
// here a score threshold of 0.96 that the portrait's face (0.92) stays below.
TEST_P(NeuralFaceBadConfigTest, FailsInitAndKeepsThePreviousSettings) {
  Context strict;
  strict.paramMap["scoreThreshold"] = "0.96";
  ASSERT_EQ(adapter_->Init(strict), 0);
  Context config;
  ExpectInitRefused(*adapter_, GetParam(), "NeuralFaceDetect", config);
  auto input = MakeImage(portrait_, PixelFormat::BGR888);
  EXPECT_EQ(Detect(*input)["faces"], "0");

  ExpectFreshAdapterRefuses(creator_, config, *input);
}

INSTANTIATE_TEST_SUITE_P(
    Values, NeuralFaceBadConfigTest,
    ::testing::Values(
        BadConfigCase{"ModelMissing", "modelPath", "/nonexistent/face.onnx", "cannot open model file"},
        BadConfigCase{"ModelDirectory", "modelPath", KREL_MODELS_DIR, "is not a regular file"},
        BadConfigCase{"ModelDevice", "modelPath", "/dev/zero", "is not a regular file"},
        BadConfigCase{"ModelEmptyPath", "modelPath", "", "invalid modelPath"},
        BadConfigCase{"ModelNotOnnx", "modelPath", SAMPLES_DIR "/astronaut.png", "no ONNX network OpenCV can import"},
        BadConfigCase{"ModelOfText", "modelPath", std::string(KREL_MODELS_DIR) + "/ppocr-v4-det.onnx",
                   "does not answer as BlazeFace"},
        BadConfigCase{"InputSizeOfOtherModel", "inputSize", "256", "does not answer as BlazeFace"},
        BadConfigCase{"InputSizeOdd", "inputSize", "100", "invalid inputSize"},
        BadConfigCase{"InputSizeHuge", "inputSize", "4096", "invalid inputSize"},
        BadConfigCase{"InputSizeText", "inputSize", "big", "invalid inputSize"},
        BadConfigCase{"ScoreZero", "scoreThreshold", "0", "invalid scoreThreshold"},
        BadConfigCase{"ScoreAboveOne", "scoreThreshold", "1.5", "invalid scoreThreshold"},
        BadConfigCase{"ScoreNan", "scoreThreshold", "nan", "invalid scoreThreshold"},
        BadConfigCase{"NmsNegative", "nmsThreshold", "-0.3", "invalid nmsThreshold"},
        BadConfigCase{"NmsText", "nmsThreshold", "0.3x", "invalid nmsThreshold"}),
    CaseName());

TEST_F(NeuralFaceTest, SettingsChangeWhatIsFound) {
  auto portrait = MakeImage(portrait_, PixelFormat::BGR888);
  auto coffee = MakeImage(coffee_, PixelFormat::BGR888);
  struct {
    std::map<std::string, std::string> config;
    const ImageRegion* input;
    const char* faces;
  } cases[] = {
      {{{"scoreThreshold", "0.96"}}, portrait.get(), "0"},
      {{{"scoreThreshold", "0.5"}, {"modelPath", kModel}}, portrait.get(), "1"},
      {{{"scoreThreshold", "0.25"}}, coffee.get(), "1"},  // the cup scores about 0.27
      {{{"scoreThreshold", "0.5"}, {"nmsThreshold", "0.9"}, {"inputSize", "128"}}, coffee.get(), "0"},
  };
  for (auto& c : cases) {
    Context config;
    config.paramMap = c.config;
    ASSERT_EQ(adapter_->Init(config), 0);
    EXPECT_EQ(Detect(*c.input)["faces"], c.faces) << config.paramMap.begin()->first;
  }
}

TEST_F(NeuralFaceTest, AMisspeltKeyIsNamedWithTheKnownOnesAndInitGoesOn) {
  LogCapture log;
  Context config;
  config.paramMap["scoreTreshold"] = "0.5";
  EXPECT_EQ(adapter_->Init(config), 0);
  EXPECT_TRUE(log.Has("warning: unknown key [scoreTreshold] ignored; known keys: inputSize, modelPath, nmsThreshold, "
                      "scoreThreshold"))
      << log.Dump();
}

TEST_F(NeuralFaceTest, ProcessNeedsASuccessfulInit) {
  auto input = MakeImage(portrait_, PixelFormat::BGR888);
  std::shared_ptr<IEngineAdapter> fresh = NewAdapter();
  Context outPara;
  EXPECT_NE(RunProcess(*fresh, *input, outPara), 0);
  ASSERT_EQ(adapter_->Deinit(), 0);
  EXPECT_NE(RunProcess(*adapter_, *input, outPara), 0);
  EXPECT_TRUE(outPara.paramMap.empty());
  Context config;
  ASSERT_EQ(adapter_->Init(config), 0);
  EXPECT_EQ(Detect(*input)["faces"], "1");
  std::shared_ptr<rpc::IRPCListener> none;
  EXPECT_EQ(adapter_->RegisterListener(none), 0);
}

// Process on 8 threads at once gives exactly the results of one thread, for
// every picture and format; a re-Init meanwhile swaps settings without harm.
TEST_F(NeuralFaceTest, ConcurrentProcessOnEightThreadsGivesTheSameResults) {
  std::vector<std::unique_ptr<ImageRegion>> inputs;
  inputs.push_back(MakeImage(portrait_, PixelFormat::BGR888));
  inputs.push_back(MakeImage(portrait_, PixelFormat::NV12));
  inputs.push_back(MakeImage(coffee_, PixelFormat::RGB888));
  inputs.push_back(MakeImage(portrait_, PixelFormat::RGBA8888, 8, 64));
  std::vector<std::map<std::string, std::string>> expected;
  for (const auto& input : inputs) expected.push_back(Detect(*input));

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) {
        const size_t which = static_cast<size_t>(t + i) % inputs.size();
        Context outPara;
        if (RunProcess(*adapter_, *inputs[which], outPara) != 0 || outPara.paramMap != expected[which]) ++mismatches;
      }
    });
  }
  threads.emplace_back([&] {
    Context same;  // the same settings again: results must not change
    if (adapter_->Init(same) != 0) ++mismatches;
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace test
}  // namespace krel
