// The TextDetect engine, opened as the server opens it, with the real PP-OCRv4
// detection model: lines the test renders at known places, the sample photo
// with its sign, every input format, drawing, refusals and concurrency.
#include <gtest/gtest.h>

#include <algorithm>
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

// Loads the TextDetect engine into the test process and compares what it reports with text whose
// position and wording are known beforehand. Line describes one rendered text; InkBox() derives
// its expected rectangle and ExpectLines() matches those with the reported boxes by index, so the
// order counts. The engine creator and the two pictures are shared by a suite, while each test
// gets its own adapter, initialised with an empty configuration. Detect() runs a picture through
// that adapter and checks that its result strings agree in number. Several tests call Init again
// on the same adapter, to show which settings are in force after a success or a refusal.
struct Line {
  const char* text;
  cv::Point origin;  // baseline start
  double scale;
  int thickness;
};

// Where putText puts the ink of `line`: from the cap height to the baseline.
cv::Rect InkBox(const Line& line, int font) {
  // getTextSize needs this for the depth below the baseline, which is not used: the box ends at
  // the baseline, so the tail of the g in "Engine host" lies outside it. With origin (40, 80) the
  // lower edge is at y 80.
  int baseline = 0;
  cv::Size size = cv::getTextSize(line.text, font, line.scale, line.thickness, &baseline);
  return cv::Rect(line.origin.x, line.origin.y - size.height, size.width, size.height);
}

// Renders `lines` in black on a light page of `size`.
cv::Mat RenderPage(cv::Size size, const std::vector<Line>& lines) {
  cv::Mat page(size, CV_8UC3, cv::Scalar(235, 240, 245));
  for (const Line& line : lines) {
    cv::putText(page, line.text, line.origin, cv::FONT_HERSHEY_SIMPLEX, line.scale, cv::Scalar(20, 20, 20),
                line.thickness, cv::LINE_AA);
  }
  return page;
}

// Listed from top to bottom, with baselines at 80, 200 and 330, because ExpectLines() compares by
// index. A new line must keep that order and fit the 640x400 page.
const std::vector<Line> kPageLines = {
    {"Engine host", {40, 80}, 1.5, 3},
    {"TEXT AT KNOWN PLACES", {60, 200}, 1.0, 2},
    {"line three 2026", {300, 330}, 1.2, 2},
};

// The sign rendered onto samples/cafe-sign.png (samples/make-text-sample.cpp).
const std::vector<Line> kSignLines = {{"KREL CAFE", {40, 70}, 1.6, 3}, {"OPEN 7 TO 19", {40, 125}, 1.2, 2}};

// Base of the parameterised fixtures below as well, which inherit its set-up and Detect().
class TextDetectTest : public ::testing::Test {
 protected:
  // Runs once per suite, not per test, so the library and pictures are not loaded again for each
  // test. The derived fixtures are suites of their own and fill the statics again.
  static void SetUpTestSuite() {
    creator_ = LoadEngineCreator(TEXT_DETECT_ENGINE_PATH, "TextDetect");
    page_ = RenderPage(cv::Size(640, 400), kPageLines);
    sign_ = cv::imread(SAMPLES_DIR "/cafe-sign.png", cv::IMREAD_COLOR);
  }

  void SetUp() override {
    ASSERT_NE(creator_, nullptr);
    // imread reports a missing or unreadable file as an empty matrix with 0 columns, so checking
    // the width also catches that.
    ASSERT_EQ(sign_.cols, 600);
    adapter_ = NewAdapter();
    // An empty configuration selects the engine's defaults. A new adapter per test keeps settings
    // changed by one test out of the next.
    Context config;
    ASSERT_EQ(adapter_->Init(config), 0);
  }

  // The test:: qualifier is needed: inside the class the plain name finds this member, which hides
  // the namespace's function.
  static std::shared_ptr<IEngineAdapter> NewAdapter() { return test::NewAdapter(creator_); }

  // The parallel lists for boxes, quads and scores must have as many entries as "count" says. The
  // checks are non-fatal, as the function returns a value, and `output` may stay null when no
  // drawing is wanted.
  std::map<std::string, std::string> Detect(const ImageRegion& input, const ImageRegion* output = nullptr) {
    Context outPara;
    EXPECT_EQ(RunProcess(*adapter_, input, outPara, output), 0);
    const size_t count = ParseBoxes(outPara.paramMap["boxes"]).size();
    EXPECT_EQ(outPara.paramMap["count"], std::to_string(count));
    EXPECT_EQ(ParseRows(outPara.paramMap["quads"], 8).size(), count);
    EXPECT_EQ(Split(outPara.paramMap["scores"], ';').size(), count);
    // Four entries are the detector's whole answer. Recognition adds "texts" and "textScores", so
    // tests that switch it on call RunProcess() directly.
    EXPECT_EQ(outPara.paramMap.size(), 4u);
    return outPara.paramMap;
  }

  static EngineAdapterCreator* creator_;
  static cv::Mat page_;
  static cv::Mat sign_;
  std::shared_ptr<IEngineAdapter> adapter_;
};

EngineAdapterCreator* TextDetectTest::creator_ = nullptr;
cv::Mat TextDetectTest::page_;
cv::Mat TextDetectTest::sign_;

// Exactly one region per line, in reading order, each overlapping the line's
// ink by IoU >= 0.5, and each quad's corners on its box.
void ExpectLines(const std::map<std::string, std::string>& result, const std::vector<Line>& lines, int font) {
  std::vector<Box> boxes = ParseBoxes(result.at("boxes"));
  // Guards the indexing below. Being fatal, it leaves this helper but not the calling test.
  ASSERT_EQ(boxes.size(), lines.size()) << result.at("boxes");
  std::vector<std::vector<int>> quads = ParseRows(result.at("quads"), 8);
  for (size_t i = 0; i < lines.size(); ++i) {
    const cv::Rect ink = InkBox(lines[i], font);
    EXPECT_GE(Iou(boxes[i].Rect(), ink), 0.5) << lines[i].text << ": " << boxes[i].Rect() << " vs " << ink;
    // One pixel of slack on every side, as contains() leaves out the right and bottom edges. A box
    // with x 10 and width 20 becomes 9 to 30, so a corner at x 30 still counts as on the box.
    cv::Rect grown(boxes[i].x - 1, boxes[i].y - 1, boxes[i].w + 2, boxes[i].h + 2);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(grown.contains({quads[i][2 * k], quads[i][2 * k + 1]})) << i;
    EXPECT_LE(quads[i][0], quads[i][2]);  // the top-left corner first, then the top-right
  }
  for (const std::string& score : Split(result.at("scores"), ';')) EXPECT_GE(std::stod(score), 0.6);
}

TEST_F(TextDetectTest, FindsEveryRenderedLineAndNothingElse) {
  auto input = MakeImage(page_, PixelFormat::BGR888);
  ExpectLines(Detect(*input), kPageLines, cv::FONT_HERSHEY_SIMPLEX);
}

TEST_F(TextDetectTest, FindsTheSignOnTheSamplePhoto) {
  auto input = MakeImage(sign_, PixelFormat::RGB888);
  // The expected boxes are measured with the sign's own font; measured with the page's font they
  // would have other widths.
  ExpectLines(Detect(*input), kSignLines, cv::FONT_HERSHEY_DUPLEX);
}

class TextDetectInputTest : public TextDetectTest, public ::testing::WithParamInterface<InputCase> {};

// The page and the expected lines stay the same while pixel format, padding and offset vary, so a
// layout read wrongly shows as missing or shifted boxes.
TEST_P(TextDetectInputTest, FindsTheLinesInEveryInputFormat) {
  const InputCase& c = GetParam();
  auto input = MakeImage(page_, c.format, c.padding, c.offset);
  ExpectLines(Detect(*input), kPageLines, cv::FONT_HERSHEY_SIMPLEX);
}

INSTANTIATE_TEST_SUITE_P(Formats, TextDetectInputTest, ::testing::ValuesIn(InputCases()),
                         CaseName());

TEST_F(TextDetectTest, DrawsTheQuadsIntoTheOutputImage) {
  for (PixelFormat format : {PixelFormat::BGR888, PixelFormat::GRAY8, PixelFormat::RGBA8888}) {
    auto input = MakeImage(page_, PixelFormat::BGR888);
    auto output = MakeOutput(page_.cols, page_.rows, format, 5);
    std::map<std::string, std::string> result = Detect(*input, output.get());
    std::vector<std::vector<int>> quads = ParseRows(result["quads"], 8);
    ASSERT_EQ(quads.size(), kPageLines.size());
    cv::Mat drawn = OutputAsBgr(*output);
    // The outline is red on colour outputs and white on grey ones. OutputAsBgr() brings both to
    // BGR, so one comparison serves the three formats.
    const cv::Vec3b main = format == PixelFormat::GRAY8 ? cv::Vec3b(255, 255, 255) : cv::Vec3b(0, 0, 255);
    for (const std::vector<int>& q : quads) {
      // The middle of the top edge.
      EXPECT_EQ(drawn.at<cv::Vec3b>((q[1] + q[3]) / 2, (q[0] + q[2]) / 2), main);
    }
    // Away from the text the page is unchanged.
    cv::Mat expected;
    // The expected page takes the same way through the output format and back, since a grey output
    // has lost the page's slight tint and would not equal the original. For BGR888 the detour
    // through BGRA changes nothing.
    cv::cvtColor(Encode(page_, format), expected, format == PixelFormat::GRAY8    ? cv::COLOR_GRAY2BGR
                                                  : format == PixelFormat::RGBA8888 ? cv::COLOR_RGBA2BGR
                                                                                    : cv::COLOR_BGR2BGRA);
    if (expected.channels() == 4) cv::cvtColor(expected, expected, cv::COLOR_BGRA2BGR);
    // Row 390, column 10 is clear of the drawing: the last baseline is at 330 and the leftmost
    // line starts at x 40.
    EXPECT_EQ(drawn.at<cv::Vec3b>(390, 10), expected.at<cv::Vec3b>(390, 10));
  }
}

class TextDetectBadRequestTest : public TextDetectTest, public ::testing::WithParamInterface<BadRequestCase> {};

TEST_P(TextDetectBadRequestTest, IsRefusedWithoutHarm) {
  // One line of text on the page, so the count expected after the refusal is 1.
  cv::Mat page512 = RenderPage(cv::Size(512, 512), {kPageLines[0]});
  auto input = MakeImage(page512, PixelFormat::BGR888);
  auto output = MakeOutput(512, 512, PixelFormat::BGR888);
  ExpectRefusedWithoutHarm(*adapter_, GetParam(), *input, *output, "TextDetect Process failed");
  // The same adapter must still answer a good request after the refused one.
  EXPECT_EQ(Detect(*input)["count"], "1");
}

INSTANTIATE_TEST_SUITE_P(Requests, TextDetectBadRequestTest, ::testing::ValuesIn(BadRequests()),
                         CaseName());

class TextDetectBadConfigTest : public TextDetectTest, public ::testing::WithParamInterface<BadConfigCase> {};

// A bad value fails Init with a clear line and keeps the settings in force:
// here a box threshold of 1, which no region reaches.
TEST_P(TextDetectBadConfigTest, FailsInitAndKeepsThePreviousSettings) {
  Context strict;
  // A value of 1 is allowed here, while the case list below shows that binaryThreshold refuses it.
  strict.paramMap["boxThreshold"] = "1";
  strict.paramMap["inputSize"] = "320";
  ASSERT_EQ(adapter_->Init(strict), 0);
  Context config;
  ExpectInitRefused(*adapter_, GetParam(), "TextDetect", config);
  auto input = MakeImage(page_, PixelFormat::BGR888);
  // The count tells the two states apart: with the defaults this page gives 3 lines, with the
  // strict settings none. A refused Init that fell back to the defaults would be noticed.
  EXPECT_EQ(Detect(*input)["count"], "0");
  // The same configuration given to a new adapter, which has no earlier settings to keep.
  ExpectFreshAdapterRefuses(creator_, config, *input);
}

// The model cases go step by step further into loading: no such file, not a regular file, not a
// network, and a valid network whose output has the wrong shape. The number cases cover values at
// or beyond the limits and text that is no number.
INSTANTIATE_TEST_SUITE_P(
    Values, TextDetectBadConfigTest,
    ::testing::Values(
        BadConfigCase{"ModelMissing", "modelPath", "/nonexistent/text.onnx", "cannot open model file"},
        BadConfigCase{"ModelDevice", "modelPath", "/dev/null", "is not a regular file"},
        BadConfigCase{"ModelNotOnnx", "modelPath", SAMPLES_DIR "/README.md", "no ONNX network OpenCV can import"},
        BadConfigCase{"ModelOfFaces", "modelPath", std::string(KREL_MODELS_DIR) + "/blazeface-front-128.onnx",
                   "does not answer with a text probability map"},
        BadConfigCase{"BinaryZero", "binaryThreshold", "0", "invalid binaryThreshold"},
        BadConfigCase{"BinaryOne", "binaryThreshold", "1", "invalid binaryThreshold"},
        BadConfigCase{"BoxText", "boxThreshold", "high", "invalid boxThreshold"},
        BadConfigCase{"UnclipSmall", "unclipRatio", "0.1", "invalid unclipRatio"},
        BadConfigCase{"UnclipHuge", "unclipRatio", "50", "invalid unclipRatio"},
        BadConfigCase{"InputSizeOdd", "inputSize", "500", "invalid inputSize"},
        BadConfigCase{"InputSizeHuge", "inputSize", "8192", "invalid inputSize"}),
    CaseName());

// With recognition on, the text of each region, in the regions' order. The
// recogniser was trained on Chinese text lines and drops the narrow spaces of
// the sign's font, so those lines are compared without spaces.
TEST_F(TextDetectTest, RecognizesTheTextOfEveryRegion) {
  Context config;
  config.paramMap["recognize"] = "1";
  ASSERT_EQ(adapter_->Init(config), 0);
  const struct {
    cv::Mat image;
    PixelFormat format;
    std::vector<std::string> texts;
    // Set for the sign, whose expected texts are written without spaces; the spaces are then
    // removed from the recognised texts before comparing.
    bool ignoreSpaces;
  } cases[] = {
      {page_, PixelFormat::BGR888, {"Engine host", "TEXT AT KNOWN PLACES", "line three 2026"}, false},
      {page_, PixelFormat::NV12, {"Engine host", "TEXT AT KNOWN PLACES", "line three 2026"}, false},
      {sign_, PixelFormat::RGB888, {"KRELCAFE", "OPEN7TO19"}, true},
  };
  for (const auto& c : cases) {
    auto input = MakeImage(c.image, c.format);
    Context outPara;
    ASSERT_EQ(RunProcess(*adapter_, *input, outPara), 0);
    // The regions' texts are joined by line feeds, so text i belongs to region i, while the scores
    // are joined by semicolons.
    std::vector<std::string> texts = Split(outPara.paramMap["texts"], '\n');
    if (c.ignoreSpaces) {
      for (std::string& text : texts) text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    }
    EXPECT_EQ(texts, c.texts) << outPara.paramMap["texts"];
    std::vector<std::string> scores = Split(outPara.paramMap["textScores"], ';');
    ASSERT_EQ(scores.size(), c.texts.size());
    for (const std::string& score : scores) EXPECT_GE(std::stod(score), 0.8);
    EXPECT_EQ(outPara.paramMap["count"], std::to_string(c.texts.size()));
  }
  // Turned off again, the results are the detector's alone.
  Context off;
  // Settings are not carried over from the Init before: leaving out "recognize" switches it off
  // again.
  ASSERT_EQ(adapter_->Init(off), 0);
  auto input = MakeImage(page_, PixelFormat::BGR888);
  EXPECT_EQ(Detect(*input).count("texts"), 0u);
}

// A recogniser that cannot be loaded fails the Init and keeps what was in
// force (here recognition on).
TEST_F(TextDetectTest, BadRecognizerSettingsFailInit) {
  Context good;
  good.paramMap["recognize"] = "1";
  ASSERT_EQ(adapter_->Init(good), 0);
  // Changing just the recogniser's model or just the keys file gives the same refusal about 40
  // columns, so the two have to fit each other and must be changed together.
  const struct {
    std::map<std::string, std::string> keys;
    const char* line;
  } cases[] = {
      {{{"recognize", "2"}}, "invalid recognize"},
      {{{"recognize", "1"}, {"recognizerPath", "/nonexistent/rec.onnx"}}, "cannot open model file"},
      {{{"recognize", "1"}, {"recognizerPath", std::string(KREL_MODELS_DIR) + "/ppocr-v4-det.onnx"}},
       "does not answer with 40 columns"},
      {{{"recognize", "1"}, {"keysPath", SAMPLES_DIR "/README.md"}}, "does not answer with 40 columns"},
      {{{"recognize", "1"}, {"keysPath", ""}}, "keysPath"},
  };
  auto input = MakeImage(page_, PixelFormat::BGR888);
  for (const auto& c : cases) {
    Context config;
    for (const auto& entry : c.keys) config.paramMap[entry.first] = entry.second;
    {
      // The inner scope gives each case its own capture, so an error logged by an earlier case
      // cannot satisfy this one.
      LogCapture log;
      EXPECT_NE(adapter_->Init(config), 0) << c.line;
      EXPECT_TRUE(HasError(log, c.line)) << c.line << "\n" << log.Dump();
    }
    Context outPara;
    ASSERT_EQ(RunProcess(*adapter_, *input, outPara), 0);
    // Recognised text still arrives, so both the recogniser and its switch have survived the
    // refused Init.
    EXPECT_EQ(outPara.paramMap["texts"], "Engine host\nTEXT AT KNOWN PLACES\nline three 2026") << c.line;
  }
}

// Unlike a bad value, an unknown key does not fail Init; it is reported and ignored. The expected
// line lists the known keys in alphabetical order, so adding a setting to the engine means
// extending it here.
TEST_F(TextDetectTest, AMisspeltKeyIsNamedWithTheKnownOnesAndInitGoesOn) {
  LogCapture log;
  Context config;
  config.paramMap["unclipRatios"] = "2";
  EXPECT_EQ(adapter_->Init(config), 0);
  EXPECT_TRUE(log.Has("warning: unknown key [unclipRatios] ignored; known keys: binaryThreshold, boxThreshold, "
                      "inputSize, keysPath, modelPath, recognize, recognizerPath, unclipRatio"))
      << log.Dump();
}

TEST_F(TextDetectTest, SettingsChangeWhatIsFound) {
  auto input = MakeImage(page_, PixelFormat::BGR888);
  Context small;
  small.paramMap["inputSize"] = "320";
  ASSERT_EQ(adapter_->Init(small), 0);
  // A working size of 320, half the page's width, must still find the three lines.
  EXPECT_EQ(Detect(*input)["count"], "3");
  Context wide;
  wide.paramMap["unclipRatio"] = "3.0";
  ASSERT_EQ(adapter_->Init(wide), 0);
  std::vector<Box> grown = ParseBoxes(Detect(*input)["boxes"]);
  ASSERT_EQ(grown.size(), 3u);
  // unclipRatio sets how far a region is grown outwards. At 3.0 the first line's box must be over
  // 1.4 times as high as its ink; count and order stay the same.
  EXPECT_GT(grown[0].h, InkBox(kPageLines[0], cv::FONT_HERSHEY_SIMPLEX).height * 1.4);
}

TEST_F(TextDetectTest, ConcurrentProcessOnEightThreadsGivesTheSameResults) {
  std::vector<std::unique_ptr<ImageRegion>> inputs;
  inputs.push_back(MakeImage(page_, PixelFormat::BGR888));
  inputs.push_back(MakeImage(sign_, PixelFormat::NV21));
  std::vector<std::map<std::string, std::string>> expected;
  // The reference results are computed one after the other on the same adapter before any thread
  // starts.
  for (const auto& input : inputs) expected.push_back(Detect(*input));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Even threads take the page and odd ones the sign, so different sizes and formats are in
      // work at once and a mixed-up buffer would change a result.
      const size_t which = static_cast<size_t>(t) % inputs.size();
      Context outPara;
      // Compares the complete result maps, scores included, so the strings must be identical and
      // not merely close. Differences are counted in an atomic and judged on the main thread.
      if (RunProcess(*adapter_, *inputs[which], outPara) != 0 || outPara.paramMap != expected[which]) ++mismatches;
    });
  }
  // The threads hold references to the adapter, the inputs and the counter, so they must end
  // before the count is read and these locals go.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace test
}  // namespace krel
