/*
 * make takes the process-wide lock, saves descriptor 2 as a close-on-exec copy and points
 * descriptor 2 at /dev/null; restore points it back and closes the copy. The lock moves into the
 * guard and is released only after the destructor has restored descriptor 2, because members are
 * destroyed after the destructor body.
 */
#include "audio/stderr_guard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace quorl::audio::capture {
namespace {

std::mutex& guard_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::optional<SuppressStderr> SuppressStderr::make() {
  std::unique_lock lock(guard_mutex());
  // Flushed first so text already buffered still reaches the real standard error, not /dev/null.
  std::fflush(stderr);
  // Close-on-exec, so that a child started meanwhile by another thread does
  // not inherit the saved descriptor.
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) return std::nullopt;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) {
    ::close(saved);
    return std::nullopt;
  }
  const int redirected = ::dup2(null_fd, STDERR_FILENO);
  ::close(null_fd);
  if (redirected < 0) {
    ::close(saved);
    return std::nullopt;
  }
  return SuppressStderr(std::move(lock), saved);
}

SuppressStderr::SuppressStderr(std::unique_lock<std::mutex> lock, int saved_fd)
    : lock_(std::move(lock)), saved_fd_(saved_fd) {}

SuppressStderr::SuppressStderr(SuppressStderr&& other) noexcept
    : lock_(std::move(other.lock_)), saved_fd_(std::exchange(other.saved_fd_, -1)) {}

SuppressStderr::~SuppressStderr() {
  restore();
}

void SuppressStderr::restore() {
  // A moved-from or already restored guard holds -1 and does nothing.
  if (saved_fd_ < 0) return;
  std::fflush(stderr);
  while (::dup2(saved_fd_, STDERR_FILENO) < 0 && errno == EINTR) {
  }
  ::close(saved_fd_);
  saved_fd_ = -1;
}

}  // namespace quorl::audio::capture
