// UniqueFd: sole owner of one file descriptor. Move-only; closes the
// descriptor when destroyed or reset. No implicit conversion to bool or int:
// ask valid() and get(), and give the descriptor up with release().
//
// Not synchronised: one owner at a time, like the descriptor itself.
#ifndef KREL_PLATFORM_UNIQUE_FD_H_
#define KREL_PLATFORM_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace krel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }

  // Gives up ownership; the caller closes the returned descriptor.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace krel

#endif  // KREL_PLATFORM_UNIQUE_FD_H_
