// Helpers of the image engine tests (FaceDetect, NeuralFaceDetect,
// TextDetect): images in real memfd regions in every pixel format, Process
// calls over them, parsed results, overlaps, the input formats every engine
// reads and the table of requests every engine must refuse, with the checks
// that a refusal did no harm.
//
// Builds on engine_test_support.h (loading an engine as the server does,
// ImageRegion). Ownership: the regions made here are owned by the returned
// ImageRegion. Not synchronised: build these on one thread, then share them
// read-only; RunProcess may run on any thread.
#ifndef KREL_TESTS_FACE_DETECT_IMAGE_ENGINE_TEST_SUPPORT_H_
#define KREL_TESTS_FACE_DETECT_IMAGE_ENGINE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "krel/platform/ai_log.h"
#include "krel/test/log_capture.h"

namespace krel {
namespace test {

// The test name of a parameter case: its `name`.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

// Whether `log` holds an error line whose text contains `text` ("" : any).
inline bool HasError(const LogCapture& log, const std::string& text) {
  for (const LogLine& line : log.Lines()) {
    if (line.level == AI_LOG_LEVEL_ERROR && line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// A new adapter from `creator`.
inline std::shared_ptr<IEngineAdapter> NewAdapter(EngineAdapterCreator* creator) {
  std::shared_ptr<IEngineAdapter> adapter;
  creator(adapter);
  return adapter;
}

// Process of `input` (and `output`, if given) on `adapter`.
inline int RunProcess(IEngineAdapter& adapter, const ImageRegion& input, Context& outPara,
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

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  cv::Rect Rect() const { return cv::Rect(x, y, w, h); }
};

// Splits `text` at `separator`; "" gives no parts.
inline std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  std::stringstream all(text);
  std::string one;
  while (std::getline(all, one, separator)) parts.push_back(one);
  if (text.back() == separator) parts.emplace_back();
  return parts;
}

// "a,b,c;d,e,f" as rows of integers; each row must have `width` numbers.
inline std::vector<std::vector<int>> ParseRows(const std::string& text, size_t width) {
  std::vector<std::vector<int>> rows;
  for (const std::string& row : Split(text, ';')) {
    std::vector<int> values;
    for (const std::string& field : Split(row, ',')) {
      size_t used = 0;
      int value = 0;
      try {
        value = std::stoi(field, &used);
      } catch (...) {
        used = 0;
      }
      EXPECT_TRUE(used == field.size() && !field.empty()) << "bad number [" << field << "] in [" << text << "]";
      values.push_back(value);
    }
    EXPECT_EQ(values.size(), width) << "row [" << row << "]";
    rows.push_back(values);
  }
  return rows;
}

inline std::vector<Box> ParseBoxes(const std::string& text) {
  std::vector<Box> boxes;
  for (const std::vector<int>& row : ParseRows(text, 4)) {
    if (row.size() == 4) boxes.push_back(Box{row[0], row[1], row[2], row[3]});
  }
  return boxes;
}

inline double Iou(const cv::Rect& a, const cv::Rect& b) {
  const double inter = (a & b).area();
  const double uni = a.area() + b.area() - inter;
  return uni > 0 ? inter / uni : 0.0;
}

// `bgr` in `format`, as one block of rows (semi-planar: Y rows, then UV rows).
inline cv::Mat Encode(const cv::Mat& bgr, PixelFormat format) {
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
      cv::Mat i420;
      cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
      const int w = bgr.cols, h = bgr.rows;
      out = cv::Mat(h * 3 / 2, w, CV_8UC1);
      i420.rowRange(0, h).copyTo(out.rowRange(0, h));
      const uint8_t* u = i420.ptr<uint8_t>(h);
      const uint8_t* v = u + (w / 2) * (h / 2);
      uint8_t* uv = out.ptr<uint8_t>(h);
      const bool nv12 = format == PixelFormat::NV12;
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
inline std::unique_ptr<ImageRegion> MakeImage(const cv::Mat& bgr, PixelFormat format, int padding = 0,
                                              int offset = 0) {
  cv::Mat pixels = Encode(bgr, format);
  const int rowBytes = bgr.cols * PixelFormatBytesPerPixel(format);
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
inline std::unique_ptr<ImageRegion> MakeOutput(int width, int height, PixelFormat format, int padding = 0) {
  const int stride = width * PixelFormatBytesPerPixel(format) + padding;
  const size_t size = static_cast<size_t>(stride) * height;
  auto image = std::make_unique<ImageRegion>(size, client::MakeImageRecord(width, height, format, stride));
  image->region.Write(std::vector<uint8_t>(size, kPaddingByte));
  return image;
}

// The pixel (x, y) of a single-plane image region, one value per channel.
inline std::vector<int> PixelAt(const ImageRegion& image, int x, int y) {
  const int bpp = PixelFormatBytesPerPixel(static_cast<PixelFormat>(image.record.format));
  std::vector<uint8_t> bytes =
      image.region.Read(bpp, static_cast<size_t>(image.record.offset) + static_cast<size_t>(y) * image.record.stride +
                                 static_cast<size_t>(x) * bpp);
  return std::vector<int>(bytes.begin(), bytes.end());
}

// The pixels of `output` at `points` are those of `bgr` given as an `input`
// image and converted to the output's format as the test converts it (a gray
// input can only give gray pixels; the semi-planar case goes through chroma
// subsampling, hence the tolerance).
inline void ExpectConvertedInput(const ImageRegion& output, const cv::Mat& bgr, PixelFormat input,
                                 const std::vector<cv::Point>& points) {
  const PixelFormat format = static_cast<PixelFormat>(output.record.format);
  cv::Mat source = bgr;
  if (input == PixelFormat::GRAY8) cv::cvtColor(Encode(bgr, PixelFormat::GRAY8), source, cv::COLOR_GRAY2BGR);
  const cv::Mat expected = Encode(source, format);
  const int tolerance = IsSemiPlanar(input) ? 40 : 1;
  for (const cv::Point& p : points) {
    std::vector<int> actual = PixelAt(output, p.x, p.y);
    const uint8_t* want = expected.ptr<uint8_t>(p.y) + p.x * PixelFormatBytesPerPixel(format);
    for (size_t i = 0; i < actual.size(); ++i) {
      EXPECT_NEAR(actual[i], want[i], tolerance) << "pixel " << p << " channel " << i;
    }
  }
}

// The `padding` bytes after rows 0, 200 and 511 of a 512-pixel-wide `output`
// still hold kPaddingByte.
inline void ExpectRowPaddingUntouched(const ImageRegion& output, int padding) {
  if (padding <= 0) return;
  const int rowBytes = 512 * PixelFormatBytesPerPixel(static_cast<PixelFormat>(output.record.format));
  for (int y : {0, 200, 511}) {
    std::vector<uint8_t> pad = output.region.Read(padding, static_cast<size_t>(y) * output.record.stride + rowBytes);
    EXPECT_EQ(pad, std::vector<uint8_t>(padding, kPaddingByte)) << "row " << y;
  }
}

// The output region's pixels as a BGR picture (single-plane formats only).
inline cv::Mat OutputAsBgr(const ImageRegion& image) {
  const PixelFormat format = static_cast<PixelFormat>(image.record.format);
  std::vector<uint8_t> bytes = image.region.ReadAll();
  cv::Mat view(image.record.height, image.record.width, CV_8UC(PixelFormatBytesPerPixel(format)),
               bytes.data() + image.record.offset, static_cast<size_t>(image.record.stride));
  cv::Mat bgr;
  switch (format) {
    case PixelFormat::GRAY8:
      cv::cvtColor(view, bgr, cv::COLOR_GRAY2BGR);
      break;
    case PixelFormat::RGB888:
      cv::cvtColor(view, bgr, cv::COLOR_RGB2BGR);
      break;
    case PixelFormat::RGBA8888:
      cv::cvtColor(view, bgr, cv::COLOR_RGBA2BGR);
      break;
    default:
      bgr = view.clone();
  }
  return bgr;
}

struct Request {
  Context inPara;
  TensorList inputs;
  TensorList outputs;
  Context outPara;
};

inline ImageBufferSerializeInfo Record(int32_t width, int32_t height, int32_t stride, PixelFormat format,
                                       int32_t offset = 0) {
  return ImageBufferSerializeInfo{width, height, stride, static_cast<int32_t>(format), offset, 0};
}

inline void SetInputRecord(Request& request, const ImageBufferSerializeInfo& record) {
  std::string info;
  ASSERT_EQ(client::BuildImageTensorDescription({record}, info), 0);
  request.inPara.paramMap["inputDescription"] = info;
}

// A request the engine must refuse, made from a valid request over a 512x512
// BGR input and a 512x512 BGR output by `mutate`.
struct BadRequestCase {
  const char* name;
  void (*mutate)(Request& request, ImageRegion& input, ImageRegion& output);
};

inline void PrintTo(const BadRequestCase& c, std::ostream* out) { *out << c.name; }

// Runs the request of `c` (a valid request over `input` and `output` before
// its mutation) on `adapter` and checks it is refused without harm: it fails
// by value with an error line containing `error` ("" : any), fills no reply,
// leaks no descriptor or mapping and leaves the output untouched. The caller
// then checks that the next valid request works.
inline void ExpectRefusedWithoutHarm(IEngineAdapter& adapter, const BadRequestCase& c, ImageRegion& input,
                                     ImageRegion& output, const std::string& error) {
  const int fdsBefore = CountOpenFds();
  Request request;
  request.inPara.paramMap["inputDescription"] = input.Description();
  request.inPara.paramMap["outputDescription"] = output.Description();
  request.inputs.push_back(input.Tensor());
  request.outputs.push_back(output.Tensor());
  c.mutate(request, input, output);
  {
    LogCapture log;
    EXPECT_NE(adapter.Process(request.inPara, request.inputs, request.outputs, request.outPara), 0);
    EXPECT_TRUE(HasError(log, error)) << "no error line with [" << error << "]\n" << log.Dump();
  }
  EXPECT_TRUE(request.outPara.paramMap.empty());
  EXPECT_EQ(CountOpenFds(), fdsBefore);
  EXPECT_EQ(CountMappings("memfd:face-test"), 0);
  EXPECT_EQ(output.region.ReadAll(), std::vector<uint8_t>(output.region.size(), kPaddingByte));
}

// A fresh adapter of `creator` whose only Init, with `config`, failed cannot
// process `input`, and fills no reply.
inline void ExpectFreshAdapterRefuses(EngineAdapterCreator* creator, Context& config, const ImageRegion& input) {
  std::shared_ptr<IEngineAdapter> fresh = NewAdapter(creator);
  EXPECT_NE(fresh->Init(config), 0);
  Context outPara;
  EXPECT_NE(RunProcess(*fresh, input, outPara), 0);
  EXPECT_TRUE(outPara.paramMap.empty());
}

// A configuration key whose value Init must refuse, with the text of the
// error line that names the reason.
struct BadConfigCase {
  const char* name;
  const char* key;
  std::string value;
  const char* line;
};

inline void PrintTo(const BadConfigCase& c, std::ostream* out) { *out << c.name; }

// Init of `adapter` with `c`'s key fails, logging "<type> Init failed" and the
// line of `c`; the settings in force before it stay (the caller checks them).
inline void ExpectInitRefused(IEngineAdapter& adapter, const BadConfigCase& c, const std::string& type,
                              Context& config) {
  config.paramMap[c.key] = c.value;
  LogCapture log;
  EXPECT_NE(adapter.Init(config), 0);
  EXPECT_TRUE(HasError(log, type + " Init failed")) << log.Dump();
  EXPECT_TRUE(HasError(log, c.line)) << c.line << "\n" << log.Dump();
}

inline const std::vector<BadRequestCase>& BadRequests() {
  static const std::vector<BadRequestCase> cases = {
      {"NoInputDescription",
       [](Request& r, ImageRegion&, ImageRegion&) { r.inPara.paramMap.erase("inputDescription"); }},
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
         r.inputs[0] = in.Tensor(static_cast<int64_t>(in.region.size()) + 4096);
         SetInputRecord(r, Record(512, 514, 512 * 3, PixelFormat::BGR888));
       }},
      {"HandleSizeZero", [](Request& r, ImageRegion& in, ImageRegion&) { r.inputs[0] = in.Tensor(0); }},
      {"ClosedDescriptor",
       [](Request& r, ImageRegion&, ImageRegion&) { r.inputs[0] = std::make_shared<SharedMemoryTensor>(-1, 4096); }},
      {"StrideBelowRow",
       [](Request& r, ImageRegion&, ImageRegion&) {
         SetInputRecord(r, Record(512, 512, 512 * 3 - 1, PixelFormat::BGR888));
       }},
      {"UnknownFormat",
       [](Request& r, ImageRegion&, ImageRegion&) {
         SetInputRecord(r, Record(512, 512, 512 * 3, static_cast<PixelFormat>(99)));
       }},
      {"ZeroWidth",
       [](Request& r, ImageRegion&, ImageRegion&) { SetInputRecord(r, Record(0, 512, 512 * 3, PixelFormat::BGR888)); }},
      {"NegativeHeight",
       [](Request& r, ImageRegion&, ImageRegion&) {
         SetInputRecord(r, Record(512, -512, 512 * 3, PixelFormat::BGR888));
       }},
      {"OverflowingGeometry",
       [](Request& r, ImageRegion&, ImageRegion&) {
         SetInputRecord(r, Record(0x7fffffff, 0x7fffffff, 0x7fffffff, PixelFormat::GRAY8));
       }},
      {"OddSemiPlanar",
       [](Request& r, ImageRegion&, ImageRegion&) { SetInputRecord(r, Record(511, 511, 512, PixelFormat::NV12)); }},
      {"NegativeOffset",
       [](Request& r, ImageRegion&, ImageRegion&) {
         SetInputRecord(r, Record(256, 256, 768, PixelFormat::BGR888, -4));
       }},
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
  return cases;
}

struct InputCase {
  const char* name;
  PixelFormat format;
  int padding;
  int offset;
};

inline void PrintTo(const InputCase& c, std::ostream* out) { *out << c.name; }

// An input image case and an output format to draw into.
struct OutputCase {
  const char* name;
  PixelFormat input;
  PixelFormat output;
  int padding;
};

inline void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }

inline std::vector<InputCase> InputCases() {
  return {InputCase{"Gray", PixelFormat::GRAY8, 0, 0},          InputCase{"GrayPadded", PixelFormat::GRAY8, 13, 100},
          InputCase{"Rgb", PixelFormat::RGB888, 0, 0},          InputCase{"BgrPadded", PixelFormat::BGR888, 7, 3},
          InputCase{"Rgba", PixelFormat::RGBA8888, 0, 0},       InputCase{"RgbaPadded", PixelFormat::RGBA8888, 64, 4096},
          InputCase{"Nv12", PixelFormat::NV12, 0, 0},           InputCase{"Nv21Padded", PixelFormat::NV21, 32, 17}};
}

}  // namespace test
}  // namespace krel

#endif  // KREL_TESTS_FACE_DETECT_IMAGE_ENGINE_TEST_SUPPORT_H_
