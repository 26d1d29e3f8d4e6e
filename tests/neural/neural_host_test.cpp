// The neural engines as a user runs them: the krel tool against a real
// krel-host (the one host harness, which fails a test on any sanitizer report
// of the host), with the real models and the sample images.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "krel/test/child_process.h"
#include "krel/test/host_process.h"
#include "krel/test/os_probe.h"
#include "krel/test/temp_dir.h"

namespace krel {
namespace {

// The build passes the folder in as a string macro. File names are appended with their own leading
// slash, as in kSamples + "/coffee.png".
const std::string kSamples = KREL_SAMPLES_DIR;

// "key: value" lines of `krel run` as a map.
std::map<std::string, std::string> Results(const std::string& out) {
  std::map<std::string, std::string> results;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    // The first ": " splits the line, so a value may hold further ones. Lines without it are
    // skipped, and a key printed twice keeps its last value.
    size_t colon = line.find(": ");
    if (colon != std::string::npos) results[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return results;
}

// Picks out each run of four comma-separated whole numbers as x, y, width and height, in printed
// order and whatever stands between the runs: "10,20,30,40 50,60,70,80" gives two boxes. Text
// without such a run gives an empty vector, so callers check the size or use at().
std::vector<cv::Rect> Boxes(const std::string& text) {
  std::vector<cv::Rect> boxes;
  std::regex box("([0-9]+),([0-9]+),([0-9]+),([0-9]+)");
  for (std::sregex_iterator it(text.begin(), text.end(), box), end; it != end; ++it) {
    boxes.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4]));
  }
  return boxes;
}

// Intersection over union: 1 for equal boxes, 0 for disjoint ones. Two 10x10 boxes shifted by 5
// share 50 of 150 pixels, which gives 0.33. The double keeps the division from being a
// whole-number one. Two empty boxes give NaN, which fails an EXPECT_GE.
double Iou(const cv::Rect& a, const cv::Rect& b) {
  const double inter = (a & b).area();
  return inter / (a.area() + b.area() - inter);
}

// Gives each test a host of its own, started before the body and owned by the fixture. Krel and
// Run both talk to it through its socket, so commands of one test share its state and its log.
class NeuralHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    host_ = test::HostProcess::Start({}, failure);
    // A fatal failure in SetUp makes gtest skip the test body, so tests use host_ without a null
    // check.
    ASSERT_NE(host_, nullptr) << failure;
  }

  // Puts the socket and engine options first and the caller's arguments after them. It judges
  // nothing: tests of commands that must fail call it directly and look at the exit code and both
  // streams themselves.
  test::ProgramResult Krel(const std::string& command, const char* lib, const char* type,
                           std::vector<std::string> args) {
    std::vector<std::string> all = {KREL_TOOL_PATH, command, "--socket", host_->SocketPath(), "--lib", lib,
                                    "--type",       type};
    all.insert(all.end(), args.begin(), args.end());
    return test::RunProgram(all);
  }

  // For commands that must succeed. ASSERT macros need a function returning void, so a failure is
  // only recorded here and the caller goes on. A key that was not printed then reads as an empty
  // string through the map's operator[].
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
  // Two different detectors do not agree to the pixel, so half overlap is enough. Boxes of equal
  // size may be a third of their width apart: 2/3 shared out of 4/3 covered is 0.5.
  EXPECT_GE(Iou(box, Boxes(cascade["boxes"]).at(0)), 0.5) << neural["boxes"] << " vs " << cascade["boxes"];
  std::vector<int> numbers;
  std::stringstream landmarks(neural["landmarks"]);
  // The landmarks come as one flat list x0,y0,x1,y1 and so on. Six points make twelve numbers, and
  // the size check below has to hold before the loop indexes up to 2 * 5 + 1 = 11.
  for (std::string field; std::getline(landmarks, field, ',');) numbers.push_back(std::stoi(field));
  ASSERT_EQ(numbers.size(), 12u) << neural["landmarks"];
  for (size_t k = 0; k < 6; ++k) {
    cv::Point p(numbers[2 * k], numbers[2 * k + 1]);
    // Rect::contains leaves out the right and bottom edges. One more pixel each way lets a point
    // lie exactly on them: with x 100 and width 50, a point at x 150 still counts.
    EXPECT_TRUE((box + cv::Size(1, 1)).contains(p)) << p << " outside " << box;
  }
  cv::Mat drawn = cv::imread(annotated, cv::IMREAD_COLOR);
  // An image that cannot be read is an empty Mat with 0 columns, so this also stops the test
  // before the pixel access below.
  ASSERT_EQ(drawn.cols, 512);
  // The middle of the box's top edge must be pure red; OpenCV stores blue, green, red and takes
  // the row first. The exact comparison works because PNG is lossless.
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
    // putText takes the left end of the baseline, and getTextSize gives the height above it, so
    // the top is origin.y minus that height. Font, scale and thickness must be the same in both
    // calls, or the expected box no longer fits the drawn text.
    ink.emplace_back(line.origin.x, line.origin.y - size.height, size.width, size.height);
  }
  const std::string pagePath = dir.File("page.png");
  ASSERT_TRUE(cv::imwrite(pagePath, page));
  auto result = Run(TEXT_DETECT_ENGINE_PATH, "TextDetect", {"--input", pagePath, "--output", dir.File("out.png")});
  std::vector<cv::Rect> boxes = Boxes(result["boxes"]);
  ASSERT_EQ(result["count"], "3") << result["boxes"];
  ASSERT_EQ(boxes.size(), 3u);
  // Boxes are compared by index, so the engine must also list the lines from top to bottom, the
  // order in which they were drawn (baselines 70, 190, 300). The size assertion above keeps the
  // indexes in range.
  for (size_t i = 0; i < 3; ++i) EXPECT_GE(Iou(boxes[i], ink[i]), 0.5) << boxes[i] << " vs " << ink[i];

  auto sign = Run(TEXT_DETECT_ENGINE_PATH, "TextDetect", {"--input", kSamples + "/cafe-sign.png"});
  EXPECT_EQ(sign["count"], "2") << sign["boxes"];
  // count() tells a missing key from an empty value; operator[] would insert the key and hide the
  // difference.
  EXPECT_EQ(sign.count("texts"), 0u);

  // With recognition, the page's lines as text ("texts" holds line feeds,
  // which the tool prints escaped).
  auto read = Run(TEXT_DETECT_ENGINE_PATH, "TextDetect", {"--config", "recognize=1", "--input", pagePath});
  // The quotes and the four characters \x0A are part of the printed value. The escaping keeps
  // three text lines on one output line, which Results needs, since it reads line by line.
  EXPECT_EQ(read["texts"], "\"FIRST LINE\\x0Asecond line here\\x0A3RD\"");
}

// The reason for a failed init is looked for in the host's log, while the tool's part is exit code
// 1. All cases use one host, so a failed init must also leave it able to serve the next command.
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
    // The wait allows for a log line that arrives after the tool has exited. The log gathers the
    // lines of all cases, so each case needs a text that no earlier one produces.
    EXPECT_TRUE(host_->LogHas(c.line, std::chrono::seconds(5))) << c.line << "\n" << host_->Log();
  }
}

// --jobs 4 over a folder gives the lines of --jobs 1, in name order.
TEST_F(NeuralHostTest, BatchWithJobsKeepsTheOrderAndTheResults) {
  test::TempDir input;
  // Even numbers get the portrait and odd ones the cup, so neighbouring results differ and two
  // swapped lines would show in the comparison.
  for (int i = 0; i < 6; ++i) {
    const char* sample = i % 2 == 0 ? "/astronaut.png" : "/coffee.png";
    std::filesystem::copy_file(kSamples + sample, input.File("img" + std::to_string(i) + ".png"));
  }
  test::ProgramResult one = Krel("batch", NEURAL_FACE_ENGINE_PATH, "NeuralFaceDetect", {"--input-dir", input.path()});
  test::ProgramResult four =
      Krel("batch", NEURAL_FACE_ENGINE_PATH, "NeuralFaceDetect", {"--input-dir", input.path(), "--jobs", "4"});
  ASSERT_EQ(one.exitCode, 0) << one.err << host_->Log();
  ASSERT_EQ(four.exitCode, 0) << four.err << host_->Log();
  // Cuts the output at the last "summary:", so that only the lines per image are compared. Without
  // a summary rfind gives npos and the whole text stays.
  auto withoutSummary = [](const std::string& out) { return out.substr(0, out.rfind("summary:")); };
  EXPECT_EQ(withoutSummary(four.out), withoutSummary(one.out));
  EXPECT_NE(four.out.find("summary: 6 images, 0 failures"), std::string::npos) << four.out;
  EXPECT_NE(four.err.find("6 images in"), std::string::npos) << four.err;
  EXPECT_NE(four.err.find("with 4 jobs"), std::string::npos) << four.err;
  // Progress lines come in order too.
  EXPECT_LT(four.err.find("[1/6] img0.png"), four.err.find("[6/6] img5.png")) << four.err;
  test::ProgramResult bad = Krel("batch", NEURAL_FACE_ENGINE_PATH, "NeuralFaceDetect",
                                 {"--input-dir", input.path(), "--jobs", "0"});
  // Exit code 2 stands for refused arguments, unlike the 1 of a command that was understood but
  // failed.
  EXPECT_EQ(bad.exitCode, 2);
}

// The inodes of `pid`'s mappings of regions named exactly `name`
// ("memfd:NAME" in /proc/PID/maps).
std::set<std::string> MappedInodes(pid_t pid, const std::string& name) {
  std::set<std::string> inodes;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    // Fields are split at white space: in "7f00-7f10 rw-s 0 00:01 1234 /memfd:krel-frame
    // (deleted)" the path ends before " (deleted)", which the kernel appends to an unlinked file.
    // An anonymous mapping has no path, and the string stays empty.
    fields >> range >> perms >> offset >> device >> inode >> path;
    // The whole name must be equal: a prefix test for "krel-frame" would also count the
    // "krel-frame-out" regions. The set merges several mappings of one region.
    if (path == "/memfd:" + name) inodes.insert(inode);
  }
  return inodes;
}

// A Motion JPEG video of `frames` frames: three of the portrait, three of the
// cup, and so on (the pattern does not line up with any ring size used here,
// so each region carries both pictures over the run).
std::vector<bool> WriteFaceVideo(const std::string& path, int frames) {
  cv::Mat face = cv::imread(kSamples + "/astronaut.png", cv::IMREAD_COLOR);
  cv::Mat cup = cv::imread(kSamples + "/coffee.png", cv::IMREAD_COLOR);
  // A video has one frame size, so the cup is brought to the portrait's.
  cv::resize(cup, cup, face.size());
  cv::VideoWriter writer(path, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, face.size());
  EXPECT_TRUE(writer.isOpened()) << path;
  std::vector<bool> hasFace;
  for (int i = 0; i < frames; ++i) {
    // Frames 0 to 2 show the face, 3 to 5 the cup, 6 to 8 the face again. The returned flags are
    // the expected answer for each frame.
    hasFace.push_back((i / 3) % 2 == 0);
    writer.write(hasFace.back() ? face : cup);
  }
  return hasFace;
}

// Decodes to the end rather than asking the container for a frame count, so only frames that can
// be read are counted. The size is that of the last frame and stays untouched if there is none.
int CountFrames(const std::string& path, cv::Size& size) {
  cv::VideoCapture capture(path);
  int frames = 0;
  for (cv::Mat frame; capture.read(frame); ++frames) size = frame.size();
  return frames;
}

// The sets gather distinct inodes over the whole run, so their sizes tell how many regions were
// seen in use, however often each was polled.
struct VideoRun {
  test::ProgramResult result;
  std::set<std::string> inputs;   // inodes of the frame regions the host mapped
  std::set<std::string> outputs;  // and of the output frame regions
};

// One krel command over a video frame after frame, with this thread
// collecting the host's region mappings while it runs (kept mappings live
// until the client's last service goes, so a poll every few milliseconds sees
// all of them).
class VideoHostTest : public NeuralHostTest {
 protected:
  void SetUp() override {
    // The test's own OpenCV work (resizing, writing and reading videos) runs
    // on its thread: OpenCV's TBB pool is not instrumented, and
    // ThreadSanitizer reports races inside it.
    cv::setNumThreads(0);
    // Overriding SetUp replaces the base one, so without this call host_ would stay null.
    NeuralHostTest::SetUp();
  }

  VideoRun Watch(const std::string& command, const char* lib, const char* type, std::vector<std::string> args) {
    VideoRun run;
    // Only this flag is shared while the tool runs. The result is a plain struct written by the
    // other thread, and it may be read only after the join below.
    std::atomic<bool> done{false};
    std::thread tool([&] {
      run.result = Krel(command, lib, type, args);
      done.store(true);
    });
    while (!done.load()) {
      // Isolated, the engine maps the regions in the client's worker.
      std::vector<pid_t> engines = test::ChildrenOf(host_->pid());
      engines.push_back(host_->pid());
      for (pid_t pid : engines) {
        // A worker may exit between the listing and this read. Its maps file then does not open,
        // and the empty set adds nothing.
        for (const std::string& inode : MappedInodes(pid, "krel-frame")) run.inputs.insert(inode);
        for (const std::string& inode : MappedInodes(pid, "krel-frame-out")) run.outputs.insert(inode);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    tool.join();
    return run;
  }
};

TEST_F(VideoHostTest, OneResultPerFrameThroughAReusedRingOfRegions) {
  test::TempDir dir;
  constexpr int kFrames = 20;
  const std::string video = dir.File("faces.avi");
  const std::vector<bool> hasFace = WriteFaceVideo(video, kFrames);
  const std::string annotated = dir.File("annotated.avi");
  VideoRun run = Watch("run", NEURAL_FACE_ENGINE_PATH, "NeuralFaceDetect",
                       {"--video", video, "--output", annotated, "--json"});
  ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err << host_->Log();

  std::istringstream lines(run.result.out);
  std::regex frameLine("\\{\"frame\": ([0-9]+), \"ok\": true, \"output\": \\{.*\"faces\": \"([0-9]+)\".*\\}\\}");
  int frame = 0;
  std::string line;
  // The frame bound is tested before getline. After the 20th frame the loop ends without reading
  // on, which leaves the summary line for the check below.
  for (; frame < kFrames && std::getline(lines, line); ++frame) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, frameLine)) << line;
    EXPECT_EQ(std::stoi(match[1]), frame);
    // A region rewritten with other bytes gives the new bytes' answer.
    EXPECT_EQ(match[2], hasFace[frame] ? "1" : "0") << "frame " << frame;
  }
  ASSERT_EQ(frame, kFrames) << run.result.out;
  ASSERT_TRUE(std::getline(lines, line));
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the summary open.
  EXPECT_EQ(line.rfind("{\"summary\": {\"frames\": 20, \"failures\": 0,", 0), 0u) << line;
  EXPECT_FALSE(std::getline(lines, line)) << line;
  EXPECT_NE(run.result.err.find("20 frames in"), std::string::npos) << run.result.err;

  // One job: two frame regions (the one in the call, the one being decoded),
  // not one per frame, and as many output regions.
  EXPECT_EQ(run.inputs.size(), 2u);
  EXPECT_EQ(run.outputs.size(), 2u);
  cv::Size size;
  EXPECT_EQ(CountFrames(annotated, size), kFrames);
  EXPECT_EQ(size, cv::Size(512, 512));

  // Three jobs: the same lines in frame order, through four regions.
  VideoRun batch = Watch("batch", NEURAL_FACE_ENGINE_PATH, "NeuralFaceDetect", {"--video", video, "--json",
                                                                                 "--jobs", "3"});
  ASSERT_EQ(batch.result.exitCode, 0) << batch.result.err << host_->Log();
  auto frameLines = [](const std::string& out) { return out.substr(0, out.rfind("{\"summary\"")); };
  EXPECT_EQ(frameLines(batch.result.out), frameLines(run.result.out));
  EXPECT_EQ(batch.inputs.size(), 4u);
  // This command asks for no annotated video, so the host has no output region to map.
  EXPECT_TRUE(batch.outputs.empty());
  EXPECT_NE(batch.result.err.find("with 3 jobs, 4 frame regions"), std::string::npos) << batch.result.err;
}

TEST_F(VideoHostTest, FaceDetectTextLinesAndAFrameBound) {
  test::TempDir dir;
  const std::string video = dir.File("faces.avi");
  WriteFaceVideo(video, 8);
  test::ProgramResult result =
      Krel("run", FACE_ENGINE_PATH, "FaceDetect", {"--video", video, "--frames", "4"});
  ASSERT_EQ(result.exitCode, 0) << result.err << host_->Log();
  std::istringstream lines(result.out);
  std::string line;
  for (int frame = 0; frame < 4; ++frame) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.rfind("frame " + std::to_string(frame) + ": ", 0), 0u) << line;
    // The bound of 4 ends the run within the 8 frames of the video: frames 0 to 2 show the face
    // and frame 3 is the first cup.
    EXPECT_NE(line.find(frame < 3 ? "faces=1" : "faces=0"), std::string::npos) << line;
  }
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.rfind("summary: 4 frames, 0 failures, per frame p50 ", 0), 0u) << line;

  // A private host of the run's own and no host at all give the same frames.
  const std::string frames = result.out.substr(0, result.out.find("summary: "));
  for (const char* transport : {"--private-host", "--in-process"}) {
    // Started without Krel, which would add the --socket of the fixture's host. The frame lines
    // are compared without the summary, whose times differ from run to run.
    test::ProgramResult other = test::RunProgram({KREL_TOOL_PATH, "run", transport, "--lib", FACE_ENGINE_PATH, "--type",
                                                  "FaceDetect", "--video", video, "--frames", "4"});
    ASSERT_EQ(other.exitCode, 0) << transport << ": " << other.err;
    EXPECT_EQ(other.out.substr(0, other.out.find("summary: ")), frames) << transport;
  }
}

TEST_F(VideoHostTest, BadVideoArgumentsAndFiles) {
  test::TempDir dir;
  const std::string video = dir.File("v.avi");
  WriteFaceVideo(video, 2);
  std::ofstream(dir.File("notes.avi")) << "not a video\n";
  // Opening a FIFO that has no writer blocks, so a tool that opened the file before looking at its
  // type would hang here instead of failing.
  ASSERT_EQ(::mkfifo(dir.File("fifo.avi").c_str(), 0600), 0);
  // Exit code 2 goes with arguments that contradict each other or are out of range, 1 with files
  // that cannot be used. The message needs to be only a part of stderr.
  const struct {
    const char* command;
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  } cases[] = {
      {"run", {"--video", video, "--camera", "0"}, 2, "--video and --camera exclude each other"},
      {"run", {"--video", video, "--input", kSamples + "/astronaut.png"}, 2, "do not go with --video"},
      {"run", {"--frames", "3"}, 2, "--frames needs --video or --camera"},
      {"run", {"--video", video, "--frames", "0"}, 2, "--frames needs a whole number"},
      {"batch", {"--output-video", dir.File("o.avi")}, 2, "--output-video needs --video or --camera"},
      {"batch", {"--video", video, "--input-dir", dir.path()}, 2, "do not go with --video"},
      {"run", {"--video", dir.File("missing.avi")}, 1, "missing.avi: No such file or directory"},
      {"run", {"--video", dir.File("fifo.avi")}, 1, "fifo.avi: not a regular file"},
      {"batch", {"--video", dir.File("notes.avi")}, 1, "notes.avi: "},
      {"run", {"--video", video, "--output", dir.File("no/such/dir/o.avi")}, 1, "o.avi: cannot write a video here"},
  };
  for (const auto& c : cases) {
    test::ProgramResult result = Krel(c.command, FACE_ENGINE_PATH, "FaceDetect", c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.message << "\n" << result.out << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // No frame may be reported before the refusal, not even in the last case, where the input is
    // good and only the output path fails.
    EXPECT_EQ(result.out.find("frame 0"), std::string::npos) << result.out;
  }
  EXPECT_TRUE(host_->Running());
}

}  // namespace
}  // namespace krel
