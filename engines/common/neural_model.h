// Models of the neural engines: reading a model file, finding the default
// model beside the engine library, a pool of cv::dnn::Net objects made from
// one file's bytes, and the strict readers of Init keys.
//
// A cv::dnn::Net keeps its blobs inside the object, so one net must not run
// two forward passes at once. A NetPool keeps the model's bytes and the idle
// nets: a call borrows an idle net (or makes a new one from the bytes when
// all are busy) and returns it afterwards. The pool grows to the largest
// number of concurrent calls seen and is freed with it. Making every net from
// the bytes read at Init keeps the nets of one pool identical even if the
// file changes on disk.
//
// Threading: NetPool's operations may run on any number of threads at once
// (the idle list is guarded by mutex_); the other functions are stateless.
// Ownership: a NetPool owns its nets; files are opened, read and closed
// inside ReadModelFile.
#ifndef KREL_ENGINES_COMMON_NEURAL_MODEL_H_
#define KREL_ENGINES_COMMON_NEURAL_MODEL_H_

#include <cstddef>
#include <memory>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "krel/context.h"
#include "krel/engine_sdk.h"

namespace krel {
namespace neural {

// Model files above this size are refused (the largest one shipped is 5 MB).
inline constexpr size_t kMaxModelFileSize = 256u * 1024u * 1024u;

// Reads the whole regular file at `path` (1 to kMaxModelFileSize bytes; a
// FIFO or device is refused without blocking). 0 success, 1 (logged) failure.
int ReadModelFile(const char* tag, const std::string& path, std::vector<uchar>& bytes);

// The path of the model `fileName` as the engine library containing `anchor`
// finds it: in the models folder of the build tree it was built in
// ("<its folder>/<KREL_MODELS_BUILD_RELATIVE_DIR>"), else in share/krel/models
// of the installation it is part of ("<its folder>/
// <KREL_MODELS_INSTALL_RELATIVE_DIR>"), else "<KREL_MODELS_INSTALL_DIR>".
std::string DefaultModelPath(const void* anchor, const char* fileName);

// Once per process in a ThreadSanitizer build: OpenCV runs on the calling
// threads only (its worker pool is not instrumented and hands results back in
// ways the sanitizer cannot see). Other builds keep OpenCV's own threading.
void PrepareOpenCv();

class NetPool {
 public:
  // Parses `bytes` into a first net. Null (logged) when they are no ONNX model
  // OpenCV can import.
  static std::unique_ptr<NetPool> Create(const char* tag, std::vector<uchar> bytes);

  // An idle net, or a new one made from the bytes; null on failure
  // (logged).
  std::unique_ptr<cv::dnn::Net> Acquire() const KREL_EXCLUDES(mutex_);
  // Returns a net that finished its forward pass normally.
  void Release(std::unique_ptr<cv::dnn::Net> net) const KREL_EXCLUDES(mutex_);

  NetPool(const NetPool&) = delete;
  NetPool& operator=(const NetPool&) = delete;

 private:
  NetPool(const char* tag, std::vector<uchar> bytes) : tag_(tag), bytes_(std::move(bytes)) {}

  const char* const tag_;
  const std::vector<uchar> bytes_;
  mutable krel::Mutex mutex_;
  mutable std::vector<std::unique_ptr<cv::dnn::Net>> idle_ KREL_GUARDED_BY(mutex_);
};

// Strict readers of optional Init keys: absent keeps `value` and returns 0; a
// present key must parse and lie within [low, high], else 1 with a log line
// naming the key.
int ReadIntKey(const char* tag, const Context& context, const char* key, int low, int high, int& value);
int ReadDoubleKey(const char* tag, const Context& context, const char* key, double low, double high, double& value);
// A file path key: non-empty, shorter than PATH_MAX, no NUL byte.
int ReadPathKey(const char* tag, const Context& context, const char* key, std::string& value);

}  // namespace neural
}  // namespace krel

#endif  // KREL_ENGINES_COMMON_NEURAL_MODEL_H_
