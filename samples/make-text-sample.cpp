// Makes samples/cafe-sign.png: the coffee photo (coffee.png) with two lines of
// text rendered onto it, a sign above the cup. Run from the repository root:
//
//   g++ -O2 samples/make-text-sample.cpp -o /tmp/make-text-sample $(pkg-config --cflags --libs opencv4)
//   /tmp/make-text-sample samples/coffee.png samples/cafe-sign.png
//
// The lines and their places are fixed; the TextDetect tests rely on them:
//   "KREL CAFE"        baseline at (40, 70), Hershey duplex, scale 1.6, thickness 3
//   "OPEN 7 TO 19"     baseline at (40, 125), Hershey duplex, scale 1.2, thickness 2
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  cv::Mat photo = cv::imread(argv[1], cv::IMREAD_COLOR);
  if (photo.empty()) return 1;
  const struct {
    const char* text;
    cv::Point origin;
    double scale;
    int thickness;
  } lines[] = {{"KREL CAFE", {40, 70}, 1.6, 3}, {"OPEN 7 TO 19", {40, 125}, 1.2, 2}};
  for (const auto& line : lines) {
    // A dark outline under light letters reads on any background.
    cv::putText(photo, line.text, line.origin, cv::FONT_HERSHEY_DUPLEX, line.scale, cv::Scalar(30, 30, 30),
                line.thickness + 4, cv::LINE_AA);
    cv::putText(photo, line.text, line.origin, cv::FONT_HERSHEY_DUPLEX, line.scale, cv::Scalar(245, 245, 245),
                line.thickness, cv::LINE_AA);
  }
  return cv::imwrite(argv[2], photo) ? 0 : 1;
}
