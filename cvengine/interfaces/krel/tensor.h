// ITensor and SharedMemoryTensor: a client's input or output region as an
// engine receives it in Process.
//
// A SharedMemoryTensor is three integers copied from a request handle. It
// never maps its region and does not own the descriptor: it neither
// duplicates nor closes it, and the descriptor is valid only while the
// request that carried it is being processed. Engines reach the bytes through
// the tensor utility and the buffer library, which map the region.
//
// Immutable after construction; safe to read from any thread.
#ifndef KREL_TENSOR_H_
#define KREL_TENSOR_H_

#include <cstdint>

#include "krel/native_handle.h"

namespace krel {

class ITensor {
 public:
  virtual ~ITensor() {}
  // The tensor's bytes in this process, if it has them mapped.
  virtual void* Data() const = 0;
  // Size in bytes.
  virtual int64_t Size() const = 0;
  // An underlying buffer object, if any.
  virtual void* TensorBuffer() const = 0;
  // Fills `handle`; 0 success.
  virtual int GetHandle(NativeHandle& handle) const = 0;
};

class SharedMemoryTensor : public ITensor {
 public:
  SharedMemoryTensor(int32_t fd, int32_t size) : fd_(fd), size_(size), offset_(0) {}
  ~SharedMemoryTensor() override {}

  // A memory tensor is never mapped: null.
  void* Data() const override { return nullptr; }
  int64_t Size() const override { return static_cast<int64_t>(size_); }
  void* TensorBuffer() const override { return nullptr; }
  int GetHandle(NativeHandle& handle) const override {
    handle.fd = fd_;
    handle.size = size_;
    handle.offset = offset_;
    return 0;
  }

 private:
  const int32_t fd_;
  const int32_t size_;
  const int32_t offset_;
};

}  // namespace krel

#endif  // KREL_TENSOR_H_
