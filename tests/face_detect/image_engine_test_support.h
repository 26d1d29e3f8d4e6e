// Helpers of the neural engine tests: images in real memfd regions in every
// pixel format, parsed results, overlaps, and the table of requests every
// image engine must refuse (the same cases FaceDetect's tests run).
//
// Builds on tests/face_detect/engine_test_support.h (loading an engine as the
// server does, ImageRegion). Not synchronised: build these on one thread,
// then share them read-only.
#ifndef KREL_TESTS_NEURAL_NEURAL_TEST_SUPPORT_H_
#define KREL_TESTS_NEURAL_NEURAL_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_support.h"

namespace krel {
namespace test {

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

inline std::vector<InputCase> InputCases() {
  return {InputCase{"Gray", PixelFormat::GRAY8, 0, 0},          InputCase{"GrayPadded", PixelFormat::GRAY8, 13, 100},
          InputCase{"Rgb", PixelFormat::RGB888, 0, 0},          InputCase{"BgrPadded", PixelFormat::BGR888, 7, 3},
          InputCase{"Rgba", PixelFormat::RGBA8888, 0, 0},       InputCase{"RgbaPadded", PixelFormat::RGBA8888, 64, 4096},
          InputCase{"Nv12", PixelFormat::NV12, 0, 0},           InputCase{"Nv21Padded", PixelFormat::NV21, 32, 17}};
}

}  // namespace test
}  // namespace krel

#endif  // KREL_TESTS_NEURAL_NEURAL_TEST_SUPPORT_H_
