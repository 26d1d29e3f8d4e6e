// The neural engines as a user runs them: the krel tool against a real
// krel-host (the one host harness, which fails a test on any sanitizer report
// of the host), with the real models and the sample images.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "krel/test/child_process.h"
#include "krel/test/host_process.h"
#include "krel/test/temp_dir.h"

namespace krel {
namespace {

const std::string kSamples = KREL_SAMPLES_DIR;

// "key: value" lines of `krel run` as a map.
std::map<std::string, std::string> Results(const std::string& out) {
  std::map<std::string, std::string> results;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    size_t colon = line.find(": ");
    if (colon != std::string::npos) results[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return results;
}

std::vector<cv::Rect> Boxes(const std::string& text) {
  std::vector<cv::Rect> boxes;
  std::regex box("([0-9]+),([0-9]+),([0-9]+),([0-9]+)");
  for (std::sregex_iterator it(text.begin(), text.end(), box), end; it != end; ++it) {
    boxes.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4]));
  }
  return boxes;
}

double Iou(const cv::Rect& a, const cv::Rect& b) {
  const double inter = (a & b).area();
  return inter / (a.area() + b.area() - inter);
}

class NeuralHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    host_ = test::HostProcess::Start({}, failure);
    ASSERT_NE(host_, nullptr) << failure;
  }

  test::ProgramResult Krel(const std::string& command, const char* lib, const char* type,
                           std::vector<std::string> args) {
    std::vector<std::string> all = {KREL_TOOL_PATH, command, "--socket", host_->SocketPath(), "--lib", lib,
                                    "--type",       type};
    all.insert(all.end(), args.begin(), args.end());
    return test::RunProgram(all);
  }

  std::map<std::string, std::string> Run(const char* lib, const char* type, std::vector<std::string> args) {
    test::ProgramResult result = Krel("run", lib, type, args);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err << host_->Log();
    return Results(result.out);
  }

  std::unique_ptr<test::HostProcess> host_;
};

TEST_F(NeuralHostTest, FindsThePortraitsFaceWhereFaceDetectDoesAndNoneOnTheCup) {
  test::TempDir dir;
  const std::string annotated = dir.File("faces.png");
  auto neural = Run(NEURAL_FACE_ENGINE_PATH, "NeuralFaceDetect",
                    {"--input", kSamples + "/astronaut.png", "--output", annotated});
  auto cascade = Run(FACE_ENGINE_PATH, "FaceDetect", {"--input", kSamples + "/astronaut.png"});
  ASSERT_EQ(neural["faces"], "1");
  ASSERT_EQ(cascade["faces"], "1");
  const cv::Rect box = Boxes(neural["boxes"]).at(0);
  EXPECT_GE(Iou(box, Boxes(cascade["boxes"]).at(0)), 0.5) << neural["boxes"] << " vs " << cascade["boxes"];
  std::vector<int> numbers;
  std::stringstream landmarks(neural["landmarks"]);
  for (std::string field; std::getline(landmarks, field, ',');) numbers.push_back(std::stoi(field));
  ASSERT_EQ(numbers.size(), 12u) << neural["landmarks"];
  for (size_t k = 0; k < 6; ++k) {
    cv::Point p(numbers[2 * k], numbers[2 * k + 1]);
    EXPECT_TRUE((box + cv::Size(1, 1)).contains(p)) << p << " outside " << box;
  }
  cv::Mat drawn = cv::imread(annotated, cv::IMREAD_COLOR);
  ASSERT_EQ(drawn.cols, 512);
  EXPECT_EQ(drawn.at<cv::Vec3b>(box.y, box.x + box.width / 2), cv::Vec3b(0, 0, 255));

  auto cup = Run(NEURAL_FACE_ENGINE_PATH, "NeuralFaceDetect", {"--input", kSamples + "/coffee.png"});
  EXPECT_EQ(cup["faces"], "0");
}

TEST_F(NeuralHostTest, FindsRenderedLinesAndTheSampleSign) {
  test::TempDir dir;
  cv::Mat page(360, 640, CV_8UC3, cv::Scalar(250, 250, 250));
  const struct {
    const char* text;
    cv::Point origin;
  } lines[] = {{"FIRST LINE", {30, 70}}, {"second line here", {120, 190}}, {"3RD", {420, 300}}};
  std::vector<cv::Rect> ink;
  for (const auto& line : lines) {
    cv::putText(page, line.text, line.origin, cv::FONT_HERSHEY_SIMPLEX, 1.3, cv::Scalar(0, 0, 0), 3, cv::LINE_AA);
    int baseline = 0;
    cv::Size size = cv::getTextSize(line.text, cv::FONT_HERSHEY_SIMPLEX, 1.3, 3, &baseline);
    ink.emplace_back(line.origin.x, line.origin.y - size.height, size.width, size.height);
  }
  const std::string pagePath = dir.File("page.png");
  ASSERT_TRUE(cv::imwrite(pagePath, page));
  auto result = Run(TEXT_DETECT_ENGINE_PATH, "TextDetect", {"--input", pagePath, "--output", dir.File("out.png")});
  std::vector<cv::Rect> boxes = Boxes(result["boxes"]);
  ASSERT_EQ(result["count"], "3") << result["boxes"];
  ASSERT_EQ(boxes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_GE(Iou(boxes[i], ink[i]), 0.5) << boxes[i] << " vs " << ink[i];

  auto sign = Run(TEXT_DETECT_ENGINE_PATH, "TextDetect", {"--input", kSamples + "/cafe-sign.png"});
  EXPECT_EQ(sign["count"], "2") << sign["boxes"];
}

TEST_F(NeuralHostTest, BadConfigurationsFailInitWithAClearLine) {
  struct Case {
    const char* lib;
    const char* type;
    std::string config;
    std::string line;
  } cases[] = {
      {NEURAL_FACE_ENGINE_PATH, "NeuralFaceDetect", "modelPath=/nonexistent/m.onnx", "cannot open model file"},
      {NEURAL_FACE_ENGINE_PATH, "NeuralFaceDetect", "scoreThreshold=2", "invalid scoreThreshold"},
      {TEXT_DETECT_ENGINE_PATH, "TextDetect", "modelPath=" + kSamples + "/coffee.png",
       "no ONNX network OpenCV can import"},
      {TEXT_DETECT_ENGINE_PATH, "TextDetect", "unclipRatio=0", "invalid unclipRatio"},
  };
  for (const Case& c : cases) {
    test::ProgramResult result =
        Krel("run", c.lib, c.type, {"--config", c.config, "--input", kSamples + "/astronaut.png"});
    EXPECT_EQ(result.exitCode, 1) << c.config << "\n" << result.out << result.err;
    EXPECT_TRUE(host_->LogHas(c.line, std::chrono::seconds(5))) << c.line << "\n" << host_->Log();
  }
}

// --jobs 4 over a folder gives the lines of --jobs 1, in name order.
TEST_F(NeuralHostTest, BatchWithJobsKeepsTheOrderAndTheResults) {
  test::TempDir input;
  for (int i = 0; i < 6; ++i) {
    const char* sample = i % 2 == 0 ? "/astronaut.png" : "/coffee.png";
    std::filesystem::copy_file(kSamples + sample, input.File("img" + std::to_string(i) + ".png"));
  }
  test::ProgramResult one = Krel("batch", NEURAL_FACE_ENGINE_PATH, "NeuralFaceDetect", {"--input-dir", input.path()});
  test::ProgramResult four =
      Krel("batch", NEURAL_FACE_ENGINE_PATH, "NeuralFaceDetect", {"--input-dir", input.path(), "--jobs", "4"});
  ASSERT_EQ(one.exitCode, 0) << one.err << host_->Log();
  ASSERT_EQ(four.exitCode, 0) << four.err << host_->Log();
  auto withoutSummary = [](const std::string& out) { return out.substr(0, out.rfind("summary:")); };
  EXPECT_EQ(withoutSummary(four.out), withoutSummary(one.out));
  EXPECT_NE(four.out.find("summary: 6 images, 0 failures"), std::string::npos) << four.out;
  EXPECT_NE(four.err.find("6 images in"), std::string::npos) << four.err;
  EXPECT_NE(four.err.find("with 4 jobs"), std::string::npos) << four.err;
  // Progress lines come in order too.
  EXPECT_LT(four.err.find("[1/6] img0.png"), four.err.find("[6/6] img5.png")) << four.err;
  test::ProgramResult bad = Krel("batch", NEURAL_FACE_ENGINE_PATH, "NeuralFaceDetect",
                                 {"--input-dir", input.path(), "--jobs", "0"});
  EXPECT_EQ(bad.exitCode, 2);
}

}  // namespace
}  // namespace krel
