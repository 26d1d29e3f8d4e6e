// The FaceDetect engine, opened as the server opens it, run on the sample
// images in real memfd regions through the real tensor utility and buffer
// library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image_engine_test_support.h"

namespace krel {
namespace test {
namespace {

std::vector<int> BoxColour(PixelFormat format) {
  switch (format) {
    case PixelFormat::RGB888:
      return {255, 0, 0};
    case PixelFormat::BGR888:
      return {0, 0, 255};
    case PixelFormat::RGBA8888:
      return {255, 0, 0, 255};
    default:
      return {255};
  }
}

class FaceDetectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    creator_ = LoadEngineCreator(FACE_DETECT_ENGINE_PATH, "FaceDetect");
    portrait_ = cv::imread(SAMPLES_DIR "/astronaut.png", cv::IMREAD_COLOR);
    coffee_ = cv::imread(SAMPLES_DIR "/coffee.png", cv::IMREAD_COLOR);
  }

  void SetUp() override {
    ASSERT_NE(creator_, nullptr);
    ASSERT_EQ(portrait_.cols, 512);
    ASSERT_EQ(portrait_.rows, 512);
    ASSERT_FALSE(coffee_.empty());
    adapter_ = NewAdapter();
    ASSERT_NE(adapter_, nullptr);
    Context config;
    ASSERT_EQ(adapter_->Init(config), 0);
  }

  static std::shared_ptr<IEngineAdapter> NewAdapter() { return test::NewAdapter(creator_); }

  // The boxes found in `input`; a failed test if Process fails.
  std::vector<Box> Detect(const ImageRegion& input, const ImageRegion* output = nullptr) {
    Context outPara;
    EXPECT_EQ(RunProcess(*adapter_, input, outPara, output), 0);
    std::vector<Box> boxes = ParseBoxes(outPara.paramMap["boxes"]);
    EXPECT_EQ(outPara.paramMap["faces"], std::to_string(boxes.size()));
    return boxes;
  }

  static EngineAdapterCreator* creator_;
  static cv::Mat portrait_;
  static cv::Mat coffee_;
  std::shared_ptr<IEngineAdapter> adapter_;
};

EngineAdapterCreator* FaceDetectTest::creator_ = nullptr;
cv::Mat FaceDetectTest::portrait_;
cv::Mat FaceDetectTest::coffee_;

// The face of the portrait: its centre in the upper middle of the picture,
// between a tenth and a third of the picture wide.
void ExpectPortraitFace(const Box& box) {
  const double cx = box.x + box.w / 2.0, cy = box.y + box.h / 2.0;
  EXPECT_GT(cx, 0.30 * 512);
  EXPECT_LT(cx, 0.60 * 512);
  EXPECT_GT(cy, 0.10 * 512);
  EXPECT_LT(cy, 0.35 * 512);
  EXPECT_GT(box.w, 50);
  EXPECT_LT(box.w, 170);
  EXPECT_EQ(box.w, box.h);
}

TEST_F(FaceDetectTest, FindsTheOneFaceOfThePortrait) {
  auto input = MakeImage(portrait_, PixelFormat::BGR888);
  Context outPara;
  ASSERT_EQ(RunProcess(*adapter_, *input, outPara), 0);
  EXPECT_EQ(outPara.paramMap.size(), 2u);
  EXPECT_EQ(outPara.paramMap["faces"], "1");
  std::vector<Box> boxes = ParseBoxes(outPara.paramMap["boxes"]);
  ASSERT_EQ(boxes.size(), 1u);
  ExpectPortraitFace(boxes[0]);
}

TEST_F(FaceDetectTest, FindsNoFaceInTheCoffeeCup) {
  auto input = MakeImage(coffee_, PixelFormat::RGB888);
  Context outPara;
  ASSERT_EQ(RunProcess(*adapter_, *input, outPara), 0);
  EXPECT_EQ(outPara.paramMap["faces"], "0");
  EXPECT_EQ(outPara.paramMap["boxes"], "");
}

class FaceDetectInputTest : public FaceDetectTest, public ::testing::WithParamInterface<InputCase> {};

// Every input format, packed and with padded rows and a leading offset, finds
// the same face as the reference BGR picture.
TEST_P(FaceDetectInputTest, FindsTheFaceInEveryInputFormat) {
  auto reference = MakeImage(portrait_, PixelFormat::BGR888);
  std::vector<Box> expected = Detect(*reference);
  ASSERT_EQ(expected.size(), 1u);

  const InputCase& c = GetParam();
  auto input = MakeImage(portrait_, c.format, c.padding, c.offset);
  std::vector<Box> boxes = Detect(*input);
  ASSERT_EQ(boxes.size(), 1u);
  ExpectPortraitFace(boxes[0]);
  // Gray derived from Y or from another channel order differs by rounding.
  EXPECT_NEAR(boxes[0].x, expected[0].x, 8);
  EXPECT_NEAR(boxes[0].y, expected[0].y, 8);
  EXPECT_NEAR(boxes[0].w, expected[0].w, 12);
}

// The engines' common input cases and the plain BGR picture.
std::vector<InputCase> FaceInputCases() {
  std::vector<InputCase> cases = InputCases();
  cases.push_back(InputCase{"Bgr", PixelFormat::BGR888, 0, 0});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, FaceDetectInputTest, ::testing::ValuesIn(FaceInputCases()), CaseName());

class FaceDetectOutputTest : public FaceDetectTest, public ::testing::WithParamInterface<OutputCase> {};

// The output holds the input in the output's format with the face framed;
// away from the frame the pixels are the converted input, and row padding is
// left alone.
TEST_P(FaceDetectOutputTest, DrawsTheFaceIntoTheOutputImage) {
  const OutputCase& c = GetParam();
  auto input = MakeImage(portrait_, c.input);
  auto output = MakeOutput(512, 512, c.output, c.padding);
  std::vector<Box> boxes = Detect(*input, output.get());
  ASSERT_EQ(boxes.size(), 1u);
  const Box& face = boxes[0];

  // On the frame: the middle of each of the four sides.
  const std::vector<int> colour = BoxColour(c.output);
  EXPECT_EQ(PixelAt(*output, face.x + face.w / 2, face.y), colour);
  EXPECT_EQ(PixelAt(*output, face.x + face.w / 2, face.y + face.h - 1), colour);
  EXPECT_EQ(PixelAt(*output, face.x, face.y + face.h / 2), colour);
  EXPECT_EQ(PixelAt(*output, face.x + face.w - 1, face.y + face.h / 2), colour);

  // Away from it: the input, converted.
  ExpectConvertedInput(
      *output, portrait_, c.input,
      {cv::Point(5, 5), cv::Point(500, 20), cv::Point(30, 480), cv::Point(face.x + face.w / 2, face.y + face.h / 2)});
  ExpectRowPaddingUntouched(*output, c.padding);
}

INSTANTIATE_TEST_SUITE_P(Formats, FaceDetectOutputTest,
                         ::testing::Values(OutputCase{"BgrToBgr", PixelFormat::BGR888, PixelFormat::BGR888, 0},
                                           OutputCase{"BgrToRgba", PixelFormat::BGR888, PixelFormat::RGBA8888, 0},
                                           OutputCase{"RgbToGray", PixelFormat::RGB888, PixelFormat::GRAY8, 9},
                                           OutputCase{"GrayToRgb", PixelFormat::GRAY8, PixelFormat::RGB888, 0},
                                           OutputCase{"RgbaToBgrPadded", PixelFormat::RGBA8888, PixelFormat::BGR888,
                                                      11},
                                           OutputCase{"Nv12ToRgb", PixelFormat::NV12, PixelFormat::RGB888, 0}),
                         CaseName());

TEST_F(FaceDetectTest, OutputOfAPictureWithoutFacesIsTheInput) {
  auto input = MakeImage(coffee_, PixelFormat::BGR888);
  auto output = MakeOutput(coffee_.cols, coffee_.rows, PixelFormat::BGR888);
  EXPECT_TRUE(Detect(*input, output.get()).empty());
  EXPECT_EQ(output->region.ReadAll(), input->region.ReadAll());
}

class FaceDetectBadRequestTest : public FaceDetectTest, public ::testing::WithParamInterface<BadRequestCase> {};

// A refused request fails by value with a log line, fills no reply, leaks no
// descriptor or mapping, leaves the output untouched, and the next valid
// request works.
TEST_P(FaceDetectBadRequestTest, IsRefusedWithoutHarm) {
  auto input = MakeImage(portrait_, PixelFormat::BGR888);
  auto output = MakeOutput(512, 512, PixelFormat::BGR888);
  ExpectRefusedWithoutHarm(*adapter_, GetParam(), *input, *output, "");

  std::vector<Box> boxes = Detect(*input);
  ASSERT_EQ(boxes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Requests, FaceDetectBadRequestTest, ::testing::ValuesIn(BadRequests()), CaseName());

TEST_F(FaceDetectTest, SuccessfulProcessLeavesNoMappingOrDescriptor) {
  auto input = MakeImage(portrait_, PixelFormat::RGB888);
  auto output = MakeOutput(512, 512, PixelFormat::RGB888);
  const int fdsBefore = CountOpenFds();
  ASSERT_EQ(Detect(*input, output.get()).size(), 1u);
  EXPECT_EQ(CountOpenFds(), fdsBefore);
  EXPECT_EQ(CountMappings("memfd:face-test"), 0);
}

struct ConfigCase {
  const char* name;
  const char* key;
  const char* value;
};

void PrintTo(const ConfigCase& c, std::ostream* out) { *out << c.name; }

class FaceDetectBadConfigTest : public FaceDetectTest, public ::testing::WithParamInterface<ConfigCase> {};

// A bad value fails Init with an error line and keeps the settings in force.
TEST_P(FaceDetectBadConfigTest, FailsInitAndKeepsTheWorkingSettings) {
  const ConfigCase& c = GetParam();
  Context config;
  config.paramMap[c.key] = c.value;
  {
    LogCapture log;
    EXPECT_NE(adapter_->Init(config), 0);
    EXPECT_TRUE(log.Has("FaceDetect Init failed: invalid configuration", AI_LOG_LEVEL_ERROR) ||
                log.Find("FaceDetect Init failed: cannot load cascade [" + std::string(c.value) + "]").level ==
                    AI_LOG_LEVEL_ERROR)
        << log.Dump();
  }
  auto input = MakeImage(portrait_, PixelFormat::GRAY8);
  EXPECT_EQ(Detect(*input).size(), 1u);

  ExpectFreshAdapterRefuses(creator_, config, *input);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FaceDetectBadConfigTest,
    ::testing::Values(
        ConfigCase{"ScaleOne", "scaleFactor", "1.0"}, ConfigCase{"ScaleText", "scaleFactor", "fast"},
        ConfigCase{"ScaleNan", "scaleFactor", "nan"}, ConfigCase{"ScaleHuge", "scaleFactor", "1e300"},
        ConfigCase{"ScaleTrailing", "scaleFactor", "1.1x"}, ConfigCase{"ScaleEmpty", "scaleFactor", ""},
        ConfigCase{"NeighboursNegative", "minNeighbors", "-1"}, ConfigCase{"NeighboursTooMany", "minNeighbors", "101"},
        ConfigCase{"NeighboursBlank", "minNeighbors", " 3"}, ConfigCase{"NeighboursFraction", "minNeighbors", "3.5"},
        ConfigCase{"MinSizeNegative", "minSize", "-5"}, ConfigCase{"MinSizeHuge", "minSize", "99999"},
        ConfigCase{"MinSizeOverflow", "minSize", "99999999999999999999"},
        ConfigCase{"MaxSizeBelowMin", "maxSize", "20"},
        ConfigCase{"CascadeMissing", "cascadePath", "/nonexistent/cascade.xml"},
        ConfigCase{"CascadeDirectory", "cascadePath", "/usr/share/opencv4/haarcascades"},
        ConfigCase{"CascadeDevice", "cascadePath", "/dev/zero"}, ConfigCase{"CascadeEmptyPath", "cascadePath", ""},
        ConfigCase{"CascadeNotXml", "cascadePath", SAMPLES_DIR "/astronaut.png"},
        ConfigCase{"CascadeOtherXml", "cascadePath", SAMPLES_DIR "/README.md"}),
    CaseName());

TEST_F(FaceDetectTest, SettingsChangeWhatIsFound) {
  auto input = MakeImage(portrait_, PixelFormat::BGR888);
  struct {
    std::map<std::string, std::string> config;
    size_t faces;
  } cases[] = {
      {{{"minSize", "150"}}, 0},  // the face is about 95 pixels wide
      {{{"minSize", "0"}, {"maxSize", "60"}}, 0},
      {{{"cascadePath", "/usr/share/opencv4/lbpcascades/lbpcascade_frontalface_improved.xml"}}, 1},
      {{{"cascadePath", "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml"},
        {"scaleFactor", "1.2"},
        {"minNeighbors", "3"},
        {"minSize", "40"},
        {"maxSize", "300"}},
       1},
  };
  for (auto& c : cases) {
    Context config;
    config.paramMap = c.config;
    ASSERT_EQ(adapter_->Init(config), 0);
    std::vector<Box> boxes = Detect(*input);
    ASSERT_EQ(boxes.size(), c.faces) << config.paramMap.begin()->first;
    if (c.faces == 1) ExpectPortraitFace(boxes[0]);
  }
}

TEST_F(FaceDetectTest, ProcessNeedsASuccessfulInit) {
  auto input = MakeImage(portrait_, PixelFormat::BGR888);
  std::shared_ptr<IEngineAdapter> fresh = NewAdapter();
  Context outPara;
  EXPECT_NE(RunProcess(*fresh, *input, outPara), 0);

  ASSERT_EQ(adapter_->Deinit(), 0);
  EXPECT_NE(RunProcess(*adapter_, *input, outPara), 0);
  EXPECT_TRUE(outPara.paramMap.empty());
  Context config;
  ASSERT_EQ(adapter_->Init(config), 0);
  EXPECT_EQ(Detect(*input).size(), 1u);
}

TEST_F(FaceDetectTest, CreatorMakesOneAdapterPerCall) {
  std::shared_ptr<IEngineAdapter> a = NewAdapter();
  std::shared_ptr<IEngineAdapter> b = NewAdapter();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  // A listener is accepted (empty or not) and nothing is sent.
  std::shared_ptr<rpc::IRPCListener> none;
  EXPECT_EQ(a->RegisterListener(none), 0);
}

// Calls into one adapter are not serialised: concurrent Process calls, and an
// Init swapping the cascade meanwhile, all see a working detector.
TEST_F(FaceDetectTest, ConcurrentProcessCallsOnOneAdapter) {
  auto gray = MakeImage(portrait_, PixelFormat::GRAY8);
  auto rgb = MakeImage(portrait_, PixelFormat::RGB888);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const ImageRegion& input = t % 2 == 0 ? *gray : *rgb;
      for (int i = 0; i < 3; ++i) {
        Context outPara;
        if (RunProcess(*adapter_, input, outPara) != 0 || outPara.paramMap["faces"] != "1") ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      Context config;
      if (i % 2 == 0)
        config.paramMap["cascadePath"] = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml";
      if (adapter_->Init(config) != 0) ++failures;
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace test
}  // namespace krel
