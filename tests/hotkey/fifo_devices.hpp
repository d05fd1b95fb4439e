#pragma once
// FIFOs that stand in for /dev/input: the test writes raw input_event
// records, closes a FIFO's writer to unplug the device and removes the FIFO
// to make reopening fail. The opener reports each FIFO's name and whether
// it is a keyboard, as the kernel would.
#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "hotkey/evdev_listener.hpp"
#include "test_support.hpp"

namespace quorl::hotkey::testing {

using evdev_listener::Device;
using evdev_listener::Options;

class FifoDevices {
 public:
  ~FifoDevices() {
    for (auto& [name, fd] : writers_) ::close(fd);
  }
  // A FIFO the opener reports with this name and keyboard bit.
  void add(const std::string& file, const std::string& name, bool keyboard) {
    ::mkfifo((dir_ / file).c_str(), 0600);
    set_info(file, name, keyboard);
  }
  void set_info(const std::string& file, const std::string& name, bool keyboard) {
    std::lock_guard lock(mutex_);
    info_[file] = {name, keyboard};
  }
  void plug(const std::string& file) {
    if (!std::filesystem::exists(dir_ / file)) ::mkfifo((dir_ / file).c_str(), 0600);
    // Read-write, so that the FIFO has a writer before the listener opens it.
    writers_[file] = ::open((dir_ / file).c_str(), O_RDWR | O_CLOEXEC);
  }
  void unplug(const std::string& file, bool remove) {
    // Gone before its end is read, so the listener's reopen cannot find the
    // FIFO still there.
    if (remove) std::filesystem::remove(dir_ / file);
    ::close(writers_[file]);
    writers_.erase(file);
  }
  // Whether the opener reports its devices' events as stamped on the
  // monotonic clock, as a real device opened by the listener is.
  void set_monotonic_times(bool monotonic) {
    std::lock_guard lock(mutex_);
    monotonic_times_ = monotonic;
  }
  // The events, each stamped `at_ms` milliseconds (zero: unstamped).
  void send(const std::string& file, const std::vector<InputEvent>& events,
            std::int64_t at_ms = 0) {
    std::vector<input_event> raw;
    for (const auto& e : events) {
      input_event r{};
      r.input_event_sec = static_cast<decltype(r.input_event_sec)>(at_ms / 1000);
      r.input_event_usec = static_cast<decltype(r.input_event_usec)>(at_ms % 1000 * 1000);
      r.type = e.type;
      r.code = e.code;
      r.value = e.value;
      raw.push_back(r);
    }
    const auto bytes = raw.size() * sizeof(input_event);
    ASSERT_EQ(::write(writers_.at(file), raw.data(), bytes), static_cast<ssize_t>(bytes));
  }
  std::string path(const std::string& file) const { return (dir_ / file).string(); }

  Options options(std::function<std::chrono::milliseconds(std::chrono::milliseconds)> real_wait) {
    Options o;
    o.dir = dir_.path();
    o.open = [this](const std::filesystem::path& p) -> Result<Device> {
      const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return fail("{}", std::strerror(errno));
      std::lock_guard lock(mutex_);
      auto it = info_.find(p.filename().string());
      if (it == info_.end()) return Device(fd, std::nullopt, false, monotonic_times_);
      return Device(fd, it->second.first.empty() ? std::nullopt : std::optional(it->second.first),
                    it->second.second, monotonic_times_);
    };
    o.real_wait = std::move(real_wait);
    return o;
  }

 private:
  test::TempDir dir_;
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, bool>> info_;
  std::map<std::string, int> writers_;
  bool monotonic_times_ = false;
};

}  // namespace quorl::hotkey::testing
