#include "face_detector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <opencv2/core/ocl.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "face_detect_log.h"
#include "krel/platform/unique_fd.h"

namespace krel {
namespace face_detect {
namespace {

// Reads the whole regular file at `path`, at most kMaxCascadeFileSize bytes.
// 0 success, 1 failure (logged).
int ReadCascadeFile(const std::string& path, std::string& bytes) {
  // O_NONBLOCK: opening a FIFO someone put at the path must not hang Init;
  // it is refused below as not a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    FD_LOGE("cannot open cascade file [%s], errno %d", path.c_str(), errno);
    return 1;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    FD_LOGE("cascade file [%s] is not a regular file", path.c_str());
    return 1;
  }
  if (info.st_size <= 0 || static_cast<unsigned long long>(info.st_size) > kMaxCascadeFileSize) {
    FD_LOGE("cascade file [%s] has size %lld, expected 1 to %zu bytes", path.c_str(),
            static_cast<long long>(info.st_size), kMaxCascadeFileSize);
    return 1;
  }
  std::string content;
  try {
    content.resize(static_cast<size_t>(info.st_size));
  } catch (const std::bad_alloc&) {
    FD_LOGE("no memory for cascade file [%s]", path.c_str());
    return 1;
  }
  // Read no more than fstat promised: a file that grows meanwhile is cut at
  // that size, one that shrinks is refused.
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::read(fd.get(), &content[done], content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      FD_LOGE("cannot read cascade file [%s]", path.c_str());
      return 1;
    }
    done += static_cast<size_t>(n);
  }
  bytes = std::move(content);
  return 0;
}

// ThreadSanitizer cannot see how OpenCV's worker pool, which is not
// instrumented, hands results back to the calling thread, and reports every
// detection as a race. A ThreadSanitizer build therefore runs OpenCV on the
// calling threads only; every other build keeps OpenCV's own threading.
#if defined(__SANITIZE_THREAD__)
#define KREL_FACE_DETECT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KREL_FACE_DETECT_TSAN 1
#endif
#endif

void PrepareOpenCv() {
#ifdef KREL_FACE_DETECT_TSAN
  static std::once_flag once;
  std::call_once(once, [] { cv::setNumThreads(0); });
#endif
}

// The cascade runs on the CPU, but it keeps some scratch data in cv::UMat,
// and the first UMat a thread creates asks OpenCV whether to use OpenCL:
// OpenCV then dlopens the OpenCL loader (libOpenCL.so.1) and queries its
// platforms on that thread. That buys nothing here and costs a driver load
// on machines with an OpenCL device. It also hands the detecting thread a
// block of dynamic TLS, since the loader is dlopen'd and has a thread-local
// variable: glibc mallocs that block on first use, and gcc 12's
// LeakSanitizer takes a block that starts 16 bytes into a page for the
// old-glibc layout with a header in front of it. It then reads the
// allocator's chunk header as the block's bounds and faults scanning them
// in the exit-time leak check. Which allocation lands there depends on
// every allocation before it, down to the log lines a run writes.
// OpenCV's OpenCL switch belongs to the calling thread, so every detection
// turns it off on its own thread before it touches OpenCV; once off, OpenCV
// asks no more and never loads the library.
void KeepOpenCvOffOpenCl() { cv::ocl::setUseOpenCL(false); }

}  // namespace

std::unique_ptr<cv::CascadeClassifier> ParseCascade(const std::string& bytes) {
  try {
    KeepOpenCvOffOpenCl();
    cv::FileStorage storage(bytes, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    if (!storage.isOpened()) return nullptr;
    auto classifier = std::make_unique<cv::CascadeClassifier>();
    if (!classifier->read(storage.getFirstTopLevelNode()) || classifier->empty()) return nullptr;
    return classifier;
  } catch (const std::exception&) {
    // cv::Exception from a malformed file, std::bad_alloc.
    return nullptr;
  }
}

FaceDetector::FaceDetector(FaceDetectConfig config, std::string cascadeBytes)
    : config_(std::move(config)), cascadeBytes_(std::move(cascadeBytes)) {}

std::shared_ptr<const FaceDetector> FaceDetector::Create(const FaceDetectConfig& config) {
  PrepareOpenCv();
  std::string bytes;
  if (ReadCascadeFile(config.cascadePath, bytes) != 0) return nullptr;
  // Parse once here, so that a bad file fails Init instead of every Process.
  std::unique_ptr<cv::CascadeClassifier> first = ParseCascade(bytes);
  if (first == nullptr) {
    FD_LOGE("cascade file [%s] is not a valid cascade", config.cascadePath.c_str());
    return nullptr;
  }
  std::shared_ptr<FaceDetector> detector(new (std::nothrow) FaceDetector(config, std::move(bytes)));
  if (detector == nullptr) {
    FD_LOGE("no memory for the face detector");
    return nullptr;
  }
  detector->Release(std::move(first));
  return detector;
}

std::unique_ptr<cv::CascadeClassifier> FaceDetector::Acquire() const {
  {
    krel::MutexLock lock(&poolMutex_);
    if (!idle_.empty()) {
      std::unique_ptr<cv::CascadeClassifier> classifier = std::move(idle_.back());
      idle_.pop_back();
      return classifier;
    }
  }
  // Parsing takes milliseconds; it runs outside the lock so that other
  // detections can still borrow and return classifiers meanwhile.
  return ParseCascade(cascadeBytes_);
}

void FaceDetector::Release(std::unique_ptr<cv::CascadeClassifier> classifier) const {
  if (classifier == nullptr) return;
  krel::MutexLock lock(&poolMutex_);
  try {
    idle_.push_back(std::move(classifier));
  } catch (const std::bad_alloc&) {
    // The classifier is simply dropped; the next detection parses another.
  }
}

int FaceDetector::Detect(const cv::Mat& gray, std::vector<cv::Rect>& faces) const {
  faces.clear();
  if (gray.empty() || gray.type() != CV_8UC1) {
    FD_LOGE("detection needs a non-empty 8-bit single-channel image");
    return 1;
  }
  std::unique_ptr<cv::CascadeClassifier> classifier = Acquire();
  if (classifier == nullptr) {
    FD_LOGE("cannot make a classifier from cascade [%s]", config_.cascadePath.c_str());
    return 1;
  }
  try {
    KeepOpenCvOffOpenCl();
    cv::Size minSize(config_.minSize, config_.minSize);
    cv::Size maxSize = config_.maxSize > 0 ? cv::Size(config_.maxSize, config_.maxSize) : cv::Size();
    // Spreading the histogram makes the cascade's thresholds hold for dark
    // and washed-out pictures alike.
    cv::Mat equalized;
    cv::equalizeHist(gray, equalized);
    classifier->detectMultiScale(equalized, faces, config_.scaleFactor, config_.minNeighbors, 0, minSize, maxSize);
    std::sort(faces.begin(), faces.end(), [](const cv::Rect& a, const cv::Rect& b) {
      return a.y != b.y ? a.y < b.y : (a.x != b.x ? a.x < b.x : a.area() < b.area());
    });
  } catch (const std::exception& e) {
    FD_LOGE("detection failed: %s", e.what());
    faces.clear();
    // A classifier interrupted mid-detection is not trusted again.
    return 1;
  }
  Release(std::move(classifier));
  return 0;
}

}  // namespace face_detect
}  // namespace krel
