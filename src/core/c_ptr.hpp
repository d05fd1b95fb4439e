#pragma once
// The one owner for handles of C libraries: a unique_ptr whose deleter is
// the library's own free function, and an owned file descriptor.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace quorl {

// Calls `Free` on the handle; unique_ptr never hands it a null one.
template <auto Free>
struct CFree {
  template <class T>
  void operator()(T* handle) const noexcept {
    Free(handle);
  }
};

// std::free itself may not be named as a template argument.
inline void free_memory(void* memory) noexcept {
  std::free(memory);
}

// A handle of type T freed with `Free`, e.g. CPtr<CURL, curl_easy_cleanup>.
template <class T, auto Free>
using CPtr = std::unique_ptr<T, CFree<Free>>;

// Memory the library allocated with malloc (xcb replies, for instance).
template <class T>
using MallocPtr = CPtr<T, free_memory>;

// An open file descriptor, closed when its owner goes; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace quorl
