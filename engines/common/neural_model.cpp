/*
 * Turns a model file into networks that concurrent calls can borrow, and reads optional Init keys
 * with range checks. The bytes ReadModelFile delivers are what NetPool::Create expects: it parses
 * them once to prove they import, then seeds the idle list with that net. Acquire and Release move
 * nets out of and into the list by unique_ptr, so a net has one owner at a time and the lock
 * guards only the list. The readers write their out parameter only after the last check has
 * passed.
 */
#include "neural_model.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "krel/platform/unique_fd.h"

namespace krel {
namespace neural {

int ReadModelFile(const char* tag, const std::string& path, std::vector<uchar>& bytes) {
  // O_NONBLOCK: a FIFO at the path must not hang Init; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    KREL_ENGINE_LOGE(tag, "cannot open model file [%s], errno %d", path.c_str(), errno);
    return 1;
  }
  struct stat info {};
  // Checks the open descriptor rather than the path, so the file examined here is the one read
  // below even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    KREL_ENGINE_LOGE(tag, "model file [%s] is not a regular file", path.c_str());
    return 1;
  }
  // The sign is tested first because the cast would turn a negative size into a huge one. A file
  // of exactly 268435456 bytes still passes.
  if (info.st_size <= 0 || static_cast<unsigned long long>(info.st_size) > kMaxModelFileSize) {
    KREL_ENGINE_LOGE(tag, "model file [%s] has size %lld, expected 1 to %zu bytes", path.c_str(),
                     static_cast<long long>(info.st_size), kMaxModelFileSize);
    return 1;
  }
  std::vector<uchar> content;
  try {
    content.resize(static_cast<size_t>(info.st_size));
  } catch (const std::bad_alloc&) {
    KREL_ENGINE_LOGE(tag, "no memory for model file [%s]", path.c_str());
    return 1;
  }
  size_t done = 0;
  // One read may deliver less than asked: 10 bytes arriving as 6 and then 4 take two rounds. A
  // file that grows is cut at the size fstat gave; one that shrinks makes read return 0 early and
  // is refused.
  while (done < content.size()) {
    ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      KREL_ENGINE_LOGE(tag, "cannot read model file [%s]", path.c_str());
      return 1;
    }
    done += static_cast<size_t>(n);
  }
  bytes = std::move(content);
  return 0;
}

// dladdr names the shared object that contains `anchor`, so the search starts at the library's
// folder and not at the executable's.
std::string DefaultModelPath(const void* anchor, const char* fileName) {
  Dl_info info{};
  if (dladdr(anchor, &info) != 0 && info.dli_fname != nullptr) {
    std::string library(info.dli_fname);
    size_t slash = library.rfind('/');
    if (slash != std::string::npos) {
      for (const char* relative : {KREL_MODELS_BUILD_RELATIVE_DIR, KREL_MODELS_INSTALL_RELATIVE_DIR}) {
        // The substring keeps the slash: "/opt/a/libx.so" gives "/opt/a/".
        std::string candidate = library.substr(0, slash + 1) + relative + "/" + fileName;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) return candidate;
      }
    }
  }
  // Returned without an existence check; a missing file shows up when the path is opened.
  return std::string(KREL_MODELS_INSTALL_DIR) + "/" + fileName;
}

#if defined(__SANITIZE_THREAD__)
#define KREL_NEURAL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KREL_NEURAL_TSAN 1
#endif
#endif

void PrepareOpenCv() {
#ifdef KREL_NEURAL_TSAN
  static std::once_flag once;
  std::call_once(once, [] { cv::setNumThreads(0); });
#endif
}

namespace {

// Turns import errors and exhausted memory alike into null and logs nothing, leaving the message
// to the callers.
std::unique_ptr<cv::dnn::Net> ParseNet(const std::vector<uchar>& bytes) {
  try {
    auto net = std::make_unique<cv::dnn::Net>(cv::dnn::readNetFromONNX(bytes));
    if (net->empty()) return nullptr;
    net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::unique_ptr<NetPool> NetPool::Create(const char* tag, std::vector<uchar> bytes) {
  PrepareOpenCv();
  std::unique_ptr<cv::dnn::Net> first = ParseNet(bytes);
  if (first == nullptr) {
    KREL_ENGINE_LOGE(tag, "the model is no ONNX network OpenCV can import");
    return nullptr;
  }
  // The parse above must come before this move, which empties `bytes`. The constructor is private,
  // which rules out make_unique.
  std::unique_ptr<NetPool> pool(new (std::nothrow) NetPool(tag, std::move(bytes)));
  if (pool == nullptr) {
    KREL_ENGINE_LOGE(tag, "no memory for the network pool");
    return nullptr;
  }
  pool->Release(std::move(first));
  return pool;
}

// On a fresh pool, the first of two overlapping calls takes the seeded net and the second parses
// its own; once both are released, the list holds two.
std::unique_ptr<cv::dnn::Net> NetPool::Acquire() const {
  {
    krel::MutexLock lock(&mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<cv::dnn::Net> net = std::move(idle_.back());
      idle_.pop_back();
      return net;
    }
  }
  // Importing takes milliseconds: outside the lock, so that other calls can
  // borrow and return nets meanwhile.
  std::unique_ptr<cv::dnn::Net> net = ParseNet(bytes_);
  if (net == nullptr) KREL_ENGINE_LOGE(tag_, "cannot make another network from the model");
  return net;
}

void NetPool::Release(std::unique_ptr<cv::dnn::Net> net) const {
  if (net == nullptr) return;
  krel::MutexLock lock(&mutex_);
  try {
    // If growing the list throws, `net` still owns the network and frees it on return.
    idle_.push_back(std::move(net));
  } catch (const std::bad_alloc&) {
    // Dropped; the next call makes another.
  }
}

int ReadIntKey(const char* tag, const Context& context, const char* key, int low, int high, int& value) {
  const std::string* text = sdk::FindParam(context, key);
  if (text == nullptr) return 0;
  int parsed = 0;
  if (!sdk::ParseInt(*text, parsed) || parsed < low || parsed > high) {
    KREL_ENGINE_LOGE(tag, "invalid %s [%.64s], expected an integer from %d to %d", key, text->c_str(), low, high);
    return 1;
  }
  value = parsed;
  return 0;
}

int ReadDoubleKey(const char* tag, const Context& context, const char* key, double low, double high, double& value) {
  const std::string* text = sdk::FindParam(context, key);
  if (text == nullptr) return 0;
  double parsed = 0.0;
  if (!sdk::ParseDouble(*text, parsed) || parsed < low || parsed > high) {
    KREL_ENGINE_LOGE(tag, "invalid %s [%.64s], expected a number from %g to %g", key, text->c_str(), low, high);
    return 1;
  }
  value = parsed;
  return 0;
}

int ReadPathKey(const char* tag, const Context& context, const char* key, std::string& value) {
  // PATH_MAX counts the terminating NUL, hence the >= below: with a limit of 4096, the longest
  // accepted path has 4095 bytes.
  const std::string* path = sdk::FindParam(context, key);
  if (path == nullptr) return 0;
  // The path goes to the file system as a C string: an embedded NUL would
  // silently name another file.
  if (path->empty() || path->size() >= PATH_MAX || path->find('\0') != std::string::npos) {
    KREL_ENGINE_LOGE(tag, "invalid %s, expected a file path", key);
    return 1;
  }
  value = *path;
  return 0;
}

}  // namespace neural
}  // namespace krel
