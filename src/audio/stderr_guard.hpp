#pragma once
// Silences the process's standard error while the audio library opens
// devices: ALSA and its plugins print their own diagnostics there (for
// example "ALSA lib pcm.c: Unknown PCM default" on a machine without a
// sound server), which would otherwise land in the user's terminal and log.
//
// While a guard lives, descriptor 2 points at /dev/null for the whole
// process; its destruction points descriptor 2 back at what it was. Guards
// are serialised by one process-wide lock, held for the guard's lifetime:
// two captures opening at once would otherwise interleave their saves and
// restores and could leave standard error on /dev/null for good. Keep a
// guard's scope short and log nothing inside it.
#include <mutex>
#include <optional>

namespace quorl::audio::capture {

class SuppressStderr {
 public:
  // Empty when the redirect could not be set up; standard error is then
  // left untouched (and no lock is held).
  static std::optional<SuppressStderr> make();

  ~SuppressStderr();
  SuppressStderr(SuppressStderr&& other) noexcept;
  SuppressStderr& operator=(SuppressStderr&&) = delete;
  SuppressStderr(const SuppressStderr&) = delete;
  SuppressStderr& operator=(const SuppressStderr&) = delete;

 private:
  SuppressStderr(std::unique_lock<std::mutex> lock, int saved_fd);
  void restore();

  std::unique_lock<std::mutex> lock_;
  int saved_fd_ = -1;
};

}  // namespace quorl::audio::capture
