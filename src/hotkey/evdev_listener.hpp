#pragma once
// Push-to-talk from the Linux input-event devices: finds the keyboards under
// /dev/input, reads each one in its own task and turns the configured keys'
// presses and releases into actions and page events. A lost device is
// reopened with a growing wait.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/c_ptr.hpp"
#include "core/result.hpp"
#include "hotkey/state.hpp"

namespace quorl::hotkey::evdev_listener {

// An opened event device: its file descriptor (owned), its name, whether it
// reports KEY_LEFTCTRL, which is what makes it a keyboard here, and whether
// its events are stamped on the monotonic clock.
class Device {
 public:
  Device(int fd, std::optional<std::string> name, bool has_left_ctrl, bool monotonic_times = false)
      : fd_(fd),
        name_(std::move(name)),
        has_left_ctrl_(has_left_ctrl),
        monotonic_times_(monotonic_times) {}

  int fd() const { return fd_.get(); }
  // Gives up ownership of the descriptor.
  int release() { return fd_.release(); }
  const std::optional<std::string>& name() const { return name_; }
  bool has_left_ctrl() const { return has_left_ctrl_; }
  bool monotonic_times() const { return monotonic_times_; }

 private:
  UniqueFd fd_;
  std::optional<std::string> name_;
  bool has_left_ctrl_;
  bool monotonic_times_;
};

using Opener = std::function<Result<Device>(const std::filesystem::path&)>;

// Opens an input-event device read-only and non-blocking, asks the kernel
// (through libevdev) for its name and keys, and has it stamp this reader's
// events on the monotonic clock.
Result<Device> open_event_device(const std::filesystem::path& path);

struct Options {
  std::filesystem::path dir = "/dev/input";
  Opener open = open_event_device;
  std::chrono::milliseconds first_wait{500};
  std::chrono::milliseconds max_wait{30000};
  // How long a requested wait really lasts; tests shorten and record them.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> real_wait;
};

// The "event*" devices of the directory, in number order, that open and
// report KEY_LEFTCTRL, each with its path.
std::vector<std::pair<std::string, Device>> find_keyboards(const Options& options);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static std::shared_ptr<Listener> create(Context context, Options options = {});
  ~Listener();

  // Finds the keyboards and reads them until cancelled; ends at once when
  // there is none.
  asio::awaitable<void> run();
  // Ends every device task (from any thread); run() then returns.
  void cancel();
  // Raised once at least one keyboard was found; never lowered.
  bool keyboards_found() const { return keyboards_found_.load(); }

 private:
  struct Slot;
  Listener(Context context, Options options);
  asio::awaitable<void> run_on_strand();
  asio::awaitable<void> monitor_device(Slot& slot);
  asio::awaitable<bool> pause(Slot& slot, std::chrono::milliseconds wait);
  void device_lost(Slot& slot);

  Context context_;
  Options options_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> keyboards_found_{false};
};

}  // namespace quorl::hotkey::evdev_listener
