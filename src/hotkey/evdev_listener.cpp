/*
 * Finds the keyboards among the "event*" nodes of a directory and reads each one in its own
 * coroutine, all on one strand, so the slots, the running count and the stopped flag are touched
 * from one place only. run() searches off the strand, then spawns one monitor_device task per path
 * and waits on all_ended. Each task reopens its device, reads whole input_event records and passes
 * every one that our own typing does not cover to the shared evdev hotkey state. A failed open or
 * a read error leads to a pause whose length doubles up to max_wait. cancel() sets the stopped
 * flag, closes the streams and cancels the timers, which wakes every task.
 */
#include "hotkey/evdev_listener.hpp"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "core/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

// g++ 12 pairs the coroutine frames' own operator delete with a global
// operator new in the device task below, which it never uses (see "g++ 12
// and coroutines" in docs/architecture.md).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorl::hotkey::evdev_listener {
namespace {

constexpr std::string_view kTarget = "quorl::hotkey::evdev_listener";
// Awaited operations yield an (error, value) pair instead of throwing, so a stream closed or a
// timer cancelled by cancel() comes back as an error code the loops can check.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// "event12" -> 12; other names sort last.
long event_number(const std::string& name) {
  if (!name.starts_with("event")) return -1;
  const std::string digits = name.substr(5);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return -1;
  return std::stol(digits);
}

// Widens both fields before the multiply so it cannot overflow: 12 s and 345678 µs give 12000 +
// 345 = 12345 ms.
std::int64_t event_ms(const input_event& event) {
  return static_cast<std::int64_t>(event.input_event_sec) * 1000 +
         static_cast<std::int64_t>(event.input_event_usec) / 1000;
}

}  // namespace

Result<Device> open_event_device(const std::filesystem::path& path) {
  // Non-blocking because the descriptor is later read through an asio stream; UniqueFd closes it
  // on every early return below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail("{}", std::strerror(errno));
  libevdev* dev = nullptr;
  // libevdev reports failure as a negative errno, so the sign is flipped before it is turned into
  // text.
  if (const int rc = libevdev_new_from_fd(fd.get(), &dev); rc < 0) {
    return fail("{}", std::strerror(-rc));
  }
  std::optional<std::string> name;
  if (const char* n = libevdev_get_name(dev); n != nullptr && *n != '\0') name = n;
  const bool keyboard =
      libevdev_has_event_type(dev, EV_KEY) && libevdev_has_event_code(dev, EV_KEY, KEY_LEFTCTRL);
  // The clock belongs to this descriptor and outlives the libevdev handle.
  const bool monotonic = libevdev_set_clock_id(dev, CLOCK_MONOTONIC) == 0;
  libevdev_free(dev);  // leaves the descriptor open
  // Ownership of the descriptor moves into the Device; the UniqueFd here is left empty.
  return Device(fd.release(), std::move(name), keyboard, monotonic);
}

std::vector<std::pair<std::string, Device>> find_keyboards(const Options& options) {
  std::vector<std::pair<long, std::string>> candidates;
  std::error_code ec;
  // The error_code form means a missing or unreadable directory gives no candidates instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(options.dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (const long n = event_number(name); n >= 0)
      candidates.emplace_back(n, entry.path().string());
  }
  // Sorting the (number, path) pairs orders devices numerically, so event2 comes before event10.
  std::sort(candidates.begin(), candidates.end());
  std::vector<std::pair<std::string, Device>> keyboards;
  for (auto& [number, path] : candidates) {
    auto device = options.open(path);
    // Devices that fail to open and devices without KEY_LEFTCTRL are skipped without a log line.
    if (!device || !device->has_left_ctrl()) continue;
    QLOG_INFO(kTarget, "evdev: monitoring keyboard device: {} ({})",
              device->name().value_or("unknown"), path);
    keyboards.emplace_back(path, std::move(*device));
  }
  return keyboards;
}

using Strand = asio::strand<asio::any_io_executor>;

// Each slot is owned through a unique_ptr in Impl::slots, so its address stays fixed while its
// task holds a reference, even as the vector grows. The stream and the timer are what cancel()
// closes and cancels to wake that task.
struct Listener::Slot {
  Slot(Strand strand, std::string p) : path(std::move(p)), timer(strand) {}
  std::string path;
  DeviceHolds holds;
  std::optional<asio::posix::stream_descriptor> stream;
  asio::steady_timer timer;
};

// Everything below runs on the strand: the device tasks, their slots and
// the cancel request.
struct Listener::Impl {
  explicit Impl(Strand s) : strand(std::move(s)), all_ended(strand) {}
  Strand strand;
  std::vector<std::unique_ptr<Slot>> slots;
  // Counts the device tasks spawned and not yet finished; all_ended is notified when it falls to
  // zero.
  int running = 0;
  bool stopped = false;
  runtime::Notify all_ended;
};

Listener::Listener(Context context, Options options)
    : context_(std::move(context)),
      options_(std::move(options)),
      impl_(std::make_unique<Impl>(asio::make_strand(context_.executor))) {}

Listener::~Listener() = default;

std::shared_ptr<Listener> Listener::create(Context context, Options options) {
  // Built with new because the constructor is private; shared ownership is required, since run,
  // cancel and the tasks call shared_from_this.
  return std::shared_ptr<Listener>(new Listener(std::move(context), std::move(options)));
}

void Listener::cancel() {
  // Posted to the strand so cancel() can be called from any thread; the captured shared_ptr keeps
  // the listener alive until the lambda has run.
  asio::post(impl_->strand, [self = shared_from_this()] {
    auto& impl = *self->impl_;
    impl.stopped = true;
    for (auto& slot : impl.slots) {
      asio::error_code ignored;
      if (slot->stream) slot->stream->close(ignored);
      slot->timer.cancel();
    }
    // Covers a cancel that arrives before any task was spawned or after all of them ended, so
    // run_on_strand is not left waiting.
    if (impl.running == 0) impl.all_ended.notify();
  });
}

asio::awaitable<void> Listener::run() {
  // Everything in Impl is used only on the strand, so run() moves the work onto it first.
  co_await asio::co_spawn(impl_->strand, run_on_strand(), asio::use_awaitable);
}

asio::awaitable<void> Listener::run_on_strand() {
  auto self = shared_from_this();
  // Opening devices blocks, so the search runs outside the strand; self keeps the listener alive
  // across this suspension.
  auto keyboards = co_await runtime::run_blocking([this] { return find_keyboards(options_); });
  if (keyboards.empty()) {
    QLOG_WARN(kTarget, "evdev: no keyboard devices found — check /dev/input permissions");
    co_return;
  }
  QLOG_INFO(kTarget, "evdev: monitoring {} keyboard device(s)", keyboards.size());
  // Raised before any task starts; try_evdev in listener.cpp polls it to decide whether the input
  // devices are usable.
  keyboards_found_.store(true);
  // The devices found here only tell which paths to watch; each task opens
  // its device afresh.
  std::vector<std::string> paths;
  for (auto& [path, device] : keyboards) paths.push_back(path);
  // Clearing the vector closes the descriptors that were opened during the search.
  keyboards.clear();

  // A cancel that ran during the search has already set stopped, and then no task is spawned.
  if (!impl_->stopped) {
    for (const auto& path : paths) {
      impl_->slots.push_back(std::make_unique<Slot>(impl_->strand, path));
      Slot& slot = *impl_->slots.back();
      ++impl_->running;
      // The completion handler runs once per task, whether the task returned or threw. The last
      // one to finish notifies all_ended.
      asio::co_spawn(impl_->strand, monitor_device(slot), [self](std::exception_ptr error) {
        // A task that failed is passed over; the others keep running.
        if (error) {
          QLOG_DEBUG(kTarget, "evdev: device task ended: {}", runtime::describe(error));
        }
        if (--self->impl_->running == 0) self->impl_->all_ended.notify();
      });
    }
  }
  // Stopped with nothing running means cancel has already done its work, so the wait below is
  // skipped.
  if (impl_->stopped && impl_->running == 0) co_return;
  co_await impl_->all_ended.wait();
}

asio::awaitable<bool> Listener::pause(Slot& slot, std::chrono::milliseconds wait) {
  // real_wait, when set, maps the requested duration to the one actually slept, for example a
  // shorter one.
  slot.timer.expires_after(options_.real_wait ? options_.real_wait(wait) : wait);
  co_await slot.timer.async_wait(kAsTuple);
  // The timer may expire or be cancelled; either way only the stopped flag decides whether the
  // caller goes on.
  co_return !impl_->stopped;
}

void Listener::device_lost(Slot& slot) {
  // Flags each role that some other slot's holds still has down. forget_device receives these
  // flags next to this slot's holds.
  std::array<bool, 3> held_elsewhere{};
  for (const auto& other : impl_->slots) {
    if (other.get() == &slot) continue;
    for (std::size_t i = 0; i < held_elsewhere.size(); ++i) {
      held_elsewhere[i] = held_elsewhere[i] || other->holds.down[i];
    }
  }
  context_.hotkeys->evdev.forget_device(slot.holds, held_elsewhere, context_.outputs());
}

asio::awaitable<void> Listener::monitor_device(Slot& slot) {
  auto self = shared_from_this();
  // With the default options the waits run 500, 1000, 2000, 4000, 8000, 16000 and then 30000 ms,
  // where max_wait caps them.
  auto wait = options_.first_wait;
  auto grow = [&] { wait = std::min(wait * 2, options_.max_wait); };
  while (!impl_->stopped) {
    // Opened afresh on every round. If the stream is never assigned, the Device closes its
    // descriptor when it goes out of scope.
    auto device = options_.open(slot.path);
    if (!device) {
      QLOG_WARN(kTarget, "evdev: failed to reopen {}: {} — retrying in {}ms", slot.path,
                device.error(), wait.count());
      const bool go_on = co_await pause(slot, wait);
      if (!go_on) break;
      grow();
      continue;
    }
    asio::error_code ec;
    // The stream is bound to the strand, so its read completions resume this task on the strand.
    slot.stream.emplace(impl_->strand);
    slot.stream->assign(device->fd(), ec);
    if (ec) {
      // The stream never took the descriptor here; the Device still owns it and closes it.
      slot.stream.reset();
      QLOG_WARN(kTarget, "evdev: failed to create event stream for {}: {} — retrying in {}ms",
                slot.path, ec.message(), wait.count());
      const bool go_on = co_await pause(slot, wait);
      if (!go_on) break;
      grow();
      continue;
    }
    const bool monotonic_times = device->monotonic_times();
    // After a successful assign the stream owns the descriptor. Releasing it stops the Device's
    // destructor from closing it while the stream still uses it.
    device->release();
    // A successful open resets the backoff, so the next loss waits first_wait again.
    wait = options_.first_wait;
    QLOG_INFO(kTarget, "evdev: monitoring device {}", slot.path);

    // Holds up to 64 events. `have` counts the bytes kept, including a partial record left over
    // from the previous read.
    std::array<std::byte, sizeof(input_event) * 64> buffer;
    std::size_t have = 0;
    while (true) {
      auto [read_error, n] = co_await slot.stream->async_read_some(
          asio::buffer(buffer.data() + have, buffer.size() - have), kAsTuple);
      // Checked before the error, because the close done by cancel() shows up as a read error that
      // must not be logged as a device failure.
      if (impl_->stopped) break;
      if (read_error) {
        QLOG_ERROR(kTarget, "evdev: error reading from {}: {} — reconnecting in {}ms", slot.path,
                   read_error.message(), wait.count());
        break;
      }
      have += n;
      std::size_t used = 0;
      // Only whole records are decoded; a trailing partial record stays in the buffer.
      for (; have - used >= sizeof(input_event); used += sizeof(input_event)) {
        input_event raw;
        std::memcpy(&raw, buffer.data() + used, sizeof raw);
        // Our own typing must never count as a hotkey, also when this task
        // reads it after the typing ended.
        if (monotonic_times ? context_.injected_at_monotonic_ms(event_ms(raw))
                            : context_.injection_running()) {
          continue;
        }
        // The current evdev codes are read for every event, so a key assignment applied while the
        // listener runs takes effect on the next event.
        context_.hotkeys->evdev.handle(InputEvent{raw.type, raw.code, raw.value},
                                       context_.hotkeys->keys.evdev_codes(), slot.holds,
                                       context_.outputs());
      }
      // If an event is 24 bytes, a buffer with 100 bytes yields 4 events (96 bytes), and the
      // remaining 4 bytes move to the front.
      std::memmove(buffer.data(), buffer.data() + used, have - used);
      have -= used;
    }
    asio::error_code ignored;
    // Closing the stream also closes the descriptor it took over at assign.
    slot.stream->close(ignored);
    slot.stream.reset();
    if (impl_->stopped) break;
    // Called only when the device was lost, not on cancel, so the shared state hears which roles
    // this device held before the retry wait begins.
    device_lost(slot);
    const bool go_on = co_await pause(slot, wait);
    if (!go_on) break;
    grow();
  }
  slot.stream.reset();
}

}  // namespace quorl::hotkey::evdev_listener
