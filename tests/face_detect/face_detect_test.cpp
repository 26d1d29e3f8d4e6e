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

#include "engine_test_support.h"
#include "krel/platform/ai_log.h"
#include "krel/test/log_capture.h"

namespace krel {
namespace test {
namespace {

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

std::vector<Box> ParseBoxes(const std::string& text) {
  std::vector<Box> boxes;
  std::stringstream all(text);
  std::string one;
  while (std::getline(all, one, ';')) {
    Box box;
    char c1 = 0, c2 = 0, c3 = 0;
    std::stringstream fields(one);
    fields >> box.x >> c1 >> box.y >> c2 >> box.w >> c3 >> box.h;
    EXPECT_TRUE(fields && c1 == ',' && c2 == ',' && c3 == ',') << "bad box text [" << one << "]";
    boxes.push_back(box);
  }
  return boxes;
}

int BytesPerPixel(PixelFormat format) { return krel::PixelFormatBytesPerPixel(format); }

// `bgr` in `format`, as one block of rows (semi-planar: Y rows, then UV rows).
cv::Mat Encode(const cv::Mat& bgr, PixelFormat format) {
  cv::Mat out;
  switch (format) {
    case PixelFormat::GRAY8:
      cv::cvtColor(bgr, out, cv::COLOR_BGR2GRAY);
      break;
    case PixelFormat::RGB888:
      cv::cvtColor(bgr, out, cv::COLOR_BGR2RGB);
      break;
    case PixelFormat::BGR888:
      out = bgr.clone();
      break;
    case PixelFormat::RGBA8888:
      cv::cvtColor(bgr, out, cv::COLOR_BGR2RGBA);
      break;
    case PixelFormat::NV12:
    case PixelFormat::NV21: {
      // I420 (Y, U plane, V plane) re-packed into one interleaved plane.
      cv::Mat i420;
      cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
      const int w = bgr.cols, h = bgr.rows;
      out = cv::Mat(h * 3 / 2, w, CV_8UC1);
      i420.rowRange(0, h).copyTo(out.rowRange(0, h));
      const uint8_t* u = i420.ptr<uint8_t>(h);
      const uint8_t* v = u + (w / 2) * (h / 2);
      uint8_t* uv = out.ptr<uint8_t>(h);
      bool nv12 = format == PixelFormat::NV12;
      for (int i = 0; i < (w / 2) * (h / 2); ++i) {
        uv[2 * i] = nv12 ? u[i] : v[i];
        uv[2 * i + 1] = nv12 ? v[i] : u[i];
      }
      break;
    }
  }
  return out;
}

constexpr uint8_t kPaddingByte = 0xAB;

// A region holding `bgr` in `format`, `padding` spare bytes after each row and
// `offset` bytes before the first pixel, all filled with kPaddingByte.
std::unique_ptr<ImageRegion> MakeImage(const cv::Mat& bgr, PixelFormat format, int padding = 0, int offset = 0) {
  cv::Mat pixels = Encode(bgr, format);
  const int rowBytes = bgr.cols * BytesPerPixel(format);
  const int stride = rowBytes + padding;
  const size_t size = static_cast<size_t>(offset) + static_cast<size_t>(stride) * pixels.rows;
  auto image = std::make_unique<ImageRegion>(size, client::MakeImageRecord(bgr.cols, bgr.rows, format, stride, offset));
  std::vector<uint8_t> bytes(size, kPaddingByte);
  for (int y = 0; y < pixels.rows; ++y) {
    std::memcpy(&bytes[offset + static_cast<size_t>(y) * stride], pixels.ptr(y), rowBytes);
  }
  image->region.Write(bytes);
  return image;
}

// An empty output region (every byte kPaddingByte) for a width x height image.
std::unique_ptr<ImageRegion> MakeOutput(int width, int height, PixelFormat format, int padding = 0) {
  const int stride = width * BytesPerPixel(format) + padding;
  const size_t size = static_cast<size_t>(stride) * height;
  auto image = std::make_unique<ImageRegion>(size, client::MakeImageRecord(width, height, format, stride));
  image->region.Write(std::vector<uint8_t>(size, kPaddingByte));
  return image;
}

// The pixel (x, y) of a single-plane image region, one value per channel.
std::vector<int> PixelAt(const ImageRegion& image, int x, int y) {
  const int bpp = BytesPerPixel(static_cast<PixelFormat>(image.record.format));
  std::vector<uint8_t> bytes =
      image.region.Read(bpp, static_cast<size_t>(image.record.offset) + static_cast<size_t>(y) * image.record.stride +
                                 static_cast<size_t>(x) * bpp);
  return std::vector<int>(bytes.begin(), bytes.end());
}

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

struct Request {
  Context inPara;
  TensorList inputs;
  TensorList outputs;
  Context outPara;
};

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

  static std::shared_ptr<IEngineAdapter> NewAdapter() {
    std::shared_ptr<IEngineAdapter> adapter;
    creator_(adapter);
    return adapter;
  }

  // Process of `input` (and `output`, if given) on `adapter`.
  static int Run(IEngineAdapter& adapter, const ImageRegion& input, Context& outPara,
                 const ImageRegion* output = nullptr) {
    Context inPara;
    inPara.paramMap["inputDescription"] = input.Description();
    TensorList inputs{input.Tensor()};
    TensorList outputs;
    if (output != nullptr) {
      inPara.paramMap["outputDescription"] = output->Description();
      outputs.push_back(output->Tensor());
    }
    return adapter.Process(inPara, inputs, outputs, outPara);
  }

  // The boxes found in `input`; a failed test if Process fails.
  std::vector<Box> Detect(const ImageRegion& input, const ImageRegion* output = nullptr) {
    Context outPara;
    EXPECT_EQ(Run(*adapter_, input, outPara, output), 0);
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
  ASSERT_EQ(Run(*adapter_, *input, outPara), 0);
  EXPECT_EQ(outPara.paramMap.size(), 2u);
  EXPECT_EQ(outPara.paramMap["faces"], "1");
  std::vector<Box> boxes = ParseBoxes(outPara.paramMap["boxes"]);
  ASSERT_EQ(boxes.size(), 1u);
  ExpectPortraitFace(boxes[0]);
}

TEST_F(FaceDetectTest, FindsNoFaceInTheCoffeeCup) {
  auto input = MakeImage(coffee_, PixelFormat::RGB888);
  Context outPara;
  ASSERT_EQ(Run(*adapter_, *input, outPara), 0);
  EXPECT_EQ(outPara.paramMap["faces"], "0");
  EXPECT_EQ(outPara.paramMap["boxes"], "");
}

struct InputCase {
  const char* name;
  PixelFormat format;
  int padding;
  int offset;
};

void PrintTo(const InputCase& c, std::ostream* out) { *out << c.name; }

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

INSTANTIATE_TEST_SUITE_P(
    Formats, FaceDetectInputTest,
    ::testing::Values(InputCase{"Gray", PixelFormat::GRAY8, 0, 0}, InputCase{"GrayPadded", PixelFormat::GRAY8, 13, 100},
                      InputCase{"Rgb", PixelFormat::RGB888, 0, 0}, InputCase{"Bgr", PixelFormat::BGR888, 0, 0},
                      InputCase{"BgrPadded", PixelFormat::BGR888, 7, 3}, InputCase{"Rgba", PixelFormat::RGBA8888, 0, 0},
                      InputCase{"RgbaPadded", PixelFormat::RGBA8888, 64, 4096},
                      InputCase{"Nv12", PixelFormat::NV12, 0, 0}, InputCase{"Nv21Padded", PixelFormat::NV21, 32, 17}),
    [](const ::testing::TestParamInfo<InputCase>& param) { return param.param.name; });

struct OutputCase {
  const char* name;
  PixelFormat input;
  PixelFormat output;
  int padding;
};

void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }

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

  // Away from it: the input, converted as the test converts it (the
  // semi-planar case goes through chroma subsampling, hence the tolerance).
  // A gray input can only give gray pixels in any output format.
  cv::Mat source = portrait_;
  if (c.input == PixelFormat::GRAY8) cv::cvtColor(Encode(portrait_, PixelFormat::GRAY8), source, cv::COLOR_GRAY2BGR);
  const cv::Mat expected = Encode(source, c.output);
  const int tolerance = IsSemiPlanar(c.input) ? 40 : 1;
  for (cv::Point p :
       {cv::Point(5, 5), cv::Point(500, 20), cv::Point(30, 480), cv::Point(face.x + face.w / 2, face.y + face.h / 2)}) {
    std::vector<int> actual = PixelAt(*output, p.x, p.y);
    const uint8_t* want = expected.ptr<uint8_t>(p.y) + p.x * BytesPerPixel(c.output);
    for (size_t i = 0; i < actual.size(); ++i) {
      EXPECT_NEAR(actual[i], want[i], tolerance) << "pixel " << p << " channel " << i;
    }
  }
  if (c.padding > 0) {
    const int rowBytes = 512 * BytesPerPixel(c.output);
    for (int y : {0, 200, 511}) {
      std::vector<uint8_t> pad =
          output->region.Read(c.padding, static_cast<size_t>(y) * output->record.stride + rowBytes);
      EXPECT_EQ(pad, std::vector<uint8_t>(c.padding, kPaddingByte)) << "row " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FaceDetectOutputTest,
                         ::testing::Values(OutputCase{"BgrToBgr", PixelFormat::BGR888, PixelFormat::BGR888, 0},
                                           OutputCase{"BgrToRgba", PixelFormat::BGR888, PixelFormat::RGBA8888, 0},
                                           OutputCase{"RgbToGray", PixelFormat::RGB888, PixelFormat::GRAY8, 9},
                                           OutputCase{"GrayToRgb", PixelFormat::GRAY8, PixelFormat::RGB888, 0},
                                           OutputCase{"RgbaToBgrPadded", PixelFormat::RGBA8888, PixelFormat::BGR888,
                                                      11},
                                           OutputCase{"Nv12ToRgb", PixelFormat::NV12, PixelFormat::RGB888, 0}),
                         [](const ::testing::TestParamInfo<OutputCase>& param) { return param.param.name; });

TEST_F(FaceDetectTest, OutputOfAPictureWithoutFacesIsTheInput) {
  auto input = MakeImage(coffee_, PixelFormat::BGR888);
  auto output = MakeOutput(coffee_.cols, coffee_.rows, PixelFormat::BGR888);
  EXPECT_TRUE(Detect(*input, output.get()).empty());
  EXPECT_EQ(output->region.ReadAll(), input->region.ReadAll());
}

// One request that the engine must refuse, built from a valid portrait
// request by `mutate`.
struct BadRequestCase {
  const char* name;
  void (*mutate)(Request& request, ImageRegion& input, ImageRegion& output);
};

ImageBufferSerializeInfo Record(int32_t width, int32_t height, int32_t stride, PixelFormat format, int32_t offset = 0) {
  return ImageBufferSerializeInfo{width, height, stride, static_cast<int32_t>(format), offset, 0};
}

void SetInputRecord(Request& request, const ImageBufferSerializeInfo& record) {
  std::string info;
  ASSERT_EQ(client::BuildImageTensorDescription({record}, info), 0);
  request.inPara.paramMap["inputDescription"] = info;
}

const BadRequestCase kBadRequests[] = {
    {"NoInputDescription", [](Request& r, ImageRegion&, ImageRegion&) { r.inPara.paramMap.erase("inputDescription"); }},
    {"EmptyDescription", [](Request& r, ImageRegion&, ImageRegion&) { r.inPara.paramMap["inputDescription"] = ""; }},
    {"TruncatedDescription",
     [](Request& r, ImageRegion&, ImageRegion&) {
       std::string& d = r.inPara.paramMap["inputDescription"];
       d.resize(d.size() - 7);
     }},
    {"BadTailMagic",
     [](Request& r, ImageRegion& in, ImageRegion&) {
       r.inPara.paramMap["inputDescription"] = RawDescription(1, RecordBytes(in.record), 4, 654321);
     }},
    {"CountTwoForOneTensor",
     [](Request& r, ImageRegion& in, ImageRegion&) {
       r.inPara.paramMap["inputDescription"] = RawDescription(2, RecordBytes(in.record));
     }},
    {"ShortRecord",
     [](Request& r, ImageRegion& in, ImageRegion&) {
       r.inPara.paramMap["inputDescription"] = RawDescription(1, RecordBytes(in.record).substr(0, 20));
     }},
    {"TwoRecordsForOneTensor",
     [](Request& r, ImageRegion& in, ImageRegion&) {
       r.inPara.paramMap["inputDescription"] = RawDescription(2, RecordBytes(in.record) + RecordBytes(in.record));
     }},
    {"RandomBytes",
     [](Request& r, ImageRegion&, ImageRegion&) { r.inPara.paramMap["inputDescription"] = std::string(64, '\x7f'); }},
    {"RegionTooSmallForImage",
     [](Request& r, ImageRegion&, ImageRegion&) { SetInputRecord(r, Record(512, 513, 512 * 3, PixelFormat::BGR888)); }},
    {"HandleClaimsMoreThanRegion",
     [](Request& r, ImageRegion& in, ImageRegion&) {
       // The record fits the size the handle claims, not the real region.
       r.inputs[0] = in.Tensor(static_cast<int64_t>(in.region.size()) + 4096);
       SetInputRecord(r, Record(512, 514, 512 * 3, PixelFormat::BGR888));
     }},
    {"HandleSizeZero", [](Request& r, ImageRegion& in, ImageRegion&) { r.inputs[0] = in.Tensor(0); }},
    {"ClosedDescriptor",
     [](Request& r, ImageRegion&, ImageRegion&) { r.inputs[0] = std::make_shared<SharedMemoryTensor>(-1, 4096); }},
    {"StrideBelowRow", [](Request& r, ImageRegion&,
                          ImageRegion&) { SetInputRecord(r, Record(512, 512, 512 * 3 - 1, PixelFormat::BGR888)); }},
    {"UnknownFormat", [](Request& r, ImageRegion&,
                         ImageRegion&) { SetInputRecord(r, Record(512, 512, 512 * 3, static_cast<PixelFormat>(99))); }},
    {"ZeroWidth",
     [](Request& r, ImageRegion&, ImageRegion&) { SetInputRecord(r, Record(0, 512, 512 * 3, PixelFormat::BGR888)); }},
    {"NegativeHeight", [](Request& r, ImageRegion&,
                          ImageRegion&) { SetInputRecord(r, Record(512, -512, 512 * 3, PixelFormat::BGR888)); }},
    {"OverflowingGeometry",
     [](Request& r, ImageRegion&, ImageRegion&) {
       // stride x height is about 2^62: only an overflow-free check refuses it.
       SetInputRecord(r, Record(0x7fffffff, 0x7fffffff, 0x7fffffff, PixelFormat::GRAY8));
     }},
    {"OddSemiPlanar",
     [](Request& r, ImageRegion&, ImageRegion&) { SetInputRecord(r, Record(511, 511, 512, PixelFormat::NV12)); }},
    {"NegativeOffset",
     [](Request& r, ImageRegion&, ImageRegion&) { SetInputRecord(r, Record(256, 256, 768, PixelFormat::BGR888, -4)); }},
    {"NoInputTensor", [](Request& r, ImageRegion&, ImageRegion&) { r.inputs.clear(); }},
    {"TwoInputTensors", [](Request& r, ImageRegion&, ImageRegion&) { r.inputs.push_back(r.inputs[0]); }},
    {"OutputTensorWithoutDescription",
     [](Request& r, ImageRegion&, ImageRegion&) { r.inPara.paramMap.erase("outputDescription"); }},
    {"OutputDescriptionWithoutTensor", [](Request& r, ImageRegion&, ImageRegion&) { r.outputs.clear(); }},
    {"OutputOfOtherSize",
     [](Request& r, ImageRegion&, ImageRegion& out) {
       out.record = Record(256, 256, 256 * 3, PixelFormat::BGR888);
       r.inPara.paramMap["outputDescription"] = out.Description();
     }},
    {"SemiPlanarOutput",
     [](Request& r, ImageRegion&, ImageRegion& out) {
       out.record = Record(512, 512, 512, PixelFormat::NV12);
       r.inPara.paramMap["outputDescription"] = out.Description();
     }},
    {"OutputRegionTooSmall",
     [](Request& r, ImageRegion&, ImageRegion& out) {
       out.record = Record(512, 512, 512 * 4, PixelFormat::RGBA8888);
       r.inPara.paramMap["outputDescription"] = out.Description();
     }},
    {"BrokenOutputDescription",
     [](Request& r, ImageRegion&, ImageRegion&) { r.inPara.paramMap["outputDescription"] = "\x04"; }},
};

void PrintTo(const BadRequestCase& c, std::ostream* out) { *out << c.name; }

class FaceDetectBadRequestTest : public FaceDetectTest, public ::testing::WithParamInterface<BadRequestCase> {};

// A refused request fails by value with a log line, fills no reply, leaks no
// descriptor or mapping, leaves the output untouched, and the next valid
// request works.
TEST_P(FaceDetectBadRequestTest, IsRefusedWithoutHarm) {
  auto input = MakeImage(portrait_, PixelFormat::BGR888);
  auto output = MakeOutput(512, 512, PixelFormat::BGR888);
  const int fdsBefore = CountOpenFds();

  Request request;
  request.inPara.paramMap["inputDescription"] = input->Description();
  request.inPara.paramMap["outputDescription"] = output->Description();
  request.inputs.push_back(input->Tensor());
  request.outputs.push_back(output->Tensor());
  GetParam().mutate(request, *input, *output);
  {
    LogCapture log;
    EXPECT_NE(adapter_->Process(request.inPara, request.inputs, request.outputs, request.outPara), 0);
    bool logged = false;
    for (const LogLine& line : log.Lines()) logged = logged || line.level == AI_LOG_LEVEL_ERROR;
    EXPECT_TRUE(logged) << "no error line";
  }
  EXPECT_TRUE(request.outPara.paramMap.empty());
  EXPECT_EQ(CountOpenFds(), fdsBefore);
  EXPECT_EQ(CountMappings("memfd:face-test"), 0);
  EXPECT_EQ(output->region.ReadAll(), std::vector<uint8_t>(output->region.size(), kPaddingByte));

  std::vector<Box> boxes = Detect(*input);
  ASSERT_EQ(boxes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Requests, FaceDetectBadRequestTest, ::testing::ValuesIn(kBadRequests),
                         [](const ::testing::TestParamInfo<BadRequestCase>& param) { return param.param.name; });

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

  // A fresh adapter whose only Init failed cannot process.
  std::shared_ptr<IEngineAdapter> fresh = NewAdapter();
  EXPECT_NE(fresh->Init(config), 0);
  Context outPara;
  EXPECT_NE(Run(*fresh, *input, outPara), 0);
  EXPECT_TRUE(outPara.paramMap.empty());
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
    [](const ::testing::TestParamInfo<ConfigCase>& param) { return param.param.name; });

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
  EXPECT_NE(Run(*fresh, *input, outPara), 0);

  ASSERT_EQ(adapter_->Deinit(), 0);
  EXPECT_NE(Run(*adapter_, *input, outPara), 0);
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
        if (Run(*adapter_, input, outPara) != 0 || outPara.paramMap["faces"] != "1") ++failures;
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
