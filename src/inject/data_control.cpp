#include "inject/data_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <wayland-client.h>

#include "core/c_ptr.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "inject/wayland_window.hpp"

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace quorl::inject::data_control {
namespace {

constexpr const char* kTarget = "quorl::inject::data_control";
constexpr const char* kManager = "zwlr_data_control_manager_v1";

// The names a text goes by, the one GTK and Qt ask for first.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                      "STRING", "TEXT"};

// While a window still has bytes in its pipe, how often the level is looked at.
constexpr std::chrono::milliseconds kDrainPoll{2};

// After a window's read has taken all of the text, how long it still has
// to see the end and take the text, as a share of how long the read took,
// and at most.
constexpr int kEndFactor = 2;
constexpr std::chrono::milliseconds kLongestEnd{2000};

// Offers no longer current are kept this many, for a late taken().
constexpr std::size_t kKeptSources = 8;

}  // namespace

std::optional<std::string> Content::text() const {
  for (const char* type : kTextTypes) {
    for (const auto& form : forms) {
      if (form.type == type) return form.bytes;
    }
  }
  return std::nullopt;
}

Content text_content(std::string_view text) {
  Content content;
  for (const char* type : kTextTypes) content.forms.push_back({type, std::string(text)});
  return content;
}

namespace {

struct Offer {
  zwlr_data_control_offer_v1* handle = nullptr;
  std::vector<std::string> types;
};

struct Source {
  Clipboard::Impl* impl = nullptr;  // for its events
  std::uint64_t id = 0;
  zwlr_data_control_source_v1* handle = nullptr;
  std::shared_ptr<const Content> content;
  bool cancelled = false;
  int begun = 0;         // reads asked for
  int ended = 0;         // reads over (taken whole, or given up by the window)
  int whole = 0;         // reads that took the whole form
  int begun_at_arm = 0;  // reads asked for before arm()
  int whole_at_arm = 0;
  Clock::time_point armed{};
  Clock::time_point last_read{};
  // The longest a window took from the chord to asking, or from asking to
  // having read everything: how slow it runs now, and so how long it may
  // still take to see the end.
  Clock::duration slowest{};
  // The pipes of the reads begun since arm(), by inode.
  std::vector<ino_t> pipes;
};

// Serving one read: the form's bytes into the window's pipe, then waiting
// until the window has read them all before the pipe is closed.
struct Write {
  std::uint64_t source = 0;
  UniqueFd fd;
  std::shared_ptr<const Content> content;
  std::size_t form = 0;
  std::size_t at = 0;
  Clock::time_point asked{};
  Clock::time_point give_up{};
};

// One of our own reads of a form.
struct Read {
  std::uint64_t batch = 0;
  std::size_t index = 0;
  UniqueFd fd;
};

// A sync asked for: the compositor has answered every request before it.
struct Sync {
  Clipboard::Impl* impl = nullptr;
  wl_callback* callback = nullptr;
  bool done = false;
};

void on_sync(void* data, wl_callback* callback, std::uint32_t) {
  auto* sync = static_cast<Sync*>(data);
  wl_callback_destroy(callback);
  sync->callback = nullptr;
  sync->done = true;
}
const wl_callback_listener kSyncListener{on_sync};

struct Batch {
  std::vector<Form> forms;
  int pending = 0;
  std::size_t bytes = 0;
  std::optional<std::string> failure;
  bool done() const { return pending == 0 || failure.has_value(); }
};

}  // namespace

struct Clipboard::Impl {
  Limits limits;
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_device_v1* device = nullptr;
  std::uint32_t manager_name = 0;
  std::uint32_t seat_name = 0;

  std::mutex mutex;
  std::condition_variable changed;
  UniqueFd wake;
  bool stopping = false;
  bool broken = false;
  std::vector<std::function<void()>> jobs;

  std::map<zwlr_data_control_offer_v1*, std::unique_ptr<Offer>> offers;
  zwlr_data_control_offer_v1* selection = nullptr;  // the compositor's clipboard now
  std::map<std::uint64_t, std::unique_ptr<Source>> sources;
  std::uint64_t next_id = 1;
  std::uint64_t ours = 0;  // our offer that is the clipboard, 0 for none
  std::vector<std::unique_ptr<Write>> writes;
  std::vector<std::unique_ptr<Read>> reads;
  std::map<std::uint64_t, Batch> batches;
  std::vector<std::unique_ptr<Sync>> syncs;
  bool flush_pending = false;  // the socket was full

  std::thread thread;  // last: starts once the members above exist

  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      ring();
      thread.join();
    }
    writes.clear();
    reads.clear();
    for (auto& sync : syncs) wl_callback_destroy(sync->callback);
    for (auto& [id, source] : sources) {
      if (source->handle != nullptr) zwlr_data_control_source_v1_destroy(source->handle);
    }
    for (auto& [handle, offer] : offers) zwlr_data_control_offer_v1_destroy(handle);
    if (device != nullptr) zwlr_data_control_device_v1_destroy(device);
    if (manager != nullptr) zwlr_data_control_manager_v1_destroy(manager);
    if (seat != nullptr) wl_seat_destroy(seat);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display != nullptr) wl_display_disconnect(display);
  }

  void ring() const {
    const std::uint64_t one = 1;
    // A full counter already wakes the thread.
    if (::write(wake.get(), &one, sizeof one) < 0) return;
  }

  // Runs `job` on the connection's thread and waits until it has run.
  void run(std::function<void()> job) {
    std::unique_lock lock(mutex);
    bool ran = false;
    jobs.push_back([&] {
      job();
      ran = true;
    });
    ring();
    changed.wait(lock, [&] { return ran || broken; });
    // A broken connection runs no more jobs: drop ours with it.
    if (!ran) jobs.clear();
  }

  // Asks for a sync, on the connection's thread.
  Sync* start_sync() {
    auto made = std::make_unique<Sync>();
    made->impl = this;
    made->callback = wl_display_sync(display);
    wl_callback_add_listener(made->callback, &kSyncListener, made.get());
    syncs.push_back(std::move(made));
    return syncs.back().get();
  }

  // Waits, with the lock held, until the sync is answered; whether it was.
  bool answered(std::unique_lock<std::mutex>& lock, Sync* sync, Clock::time_point deadline) {
    const bool done =
        sync != nullptr && changed.wait_until(lock, deadline, [&] { return broken || sync->done; });
    if (done && !broken) {
      std::erase_if(syncs, [&](const auto& s) { return s.get() == sync; });
    }
    return done && !broken;
  }

  Source* source(std::uint64_t id) {
    auto it = sources.find(id);
    return it == sources.end() ? nullptr : it->second.get();
  }

  // --- events, on the connection's thread with the mutex held ---

  void on_selection(zwlr_data_control_offer_v1* offer) {
    if (selection != nullptr && selection != offer) forget(selection);
    selection = offer;
  }

  void forget(zwlr_data_control_offer_v1* offer) {
    auto it = offers.find(offer);
    if (it == offers.end()) return;
    zwlr_data_control_offer_v1_destroy(offer);
    offers.erase(it);
  }

  void on_send(Source& source, const char* type, int raw_fd) {
    UniqueFd fd(raw_fd);
    const auto& forms = source.content->forms;
    const auto form =
        std::find_if(forms.begin(), forms.end(), [&](const Form& f) { return f.type == type; });
    if (form == forms.end()) return;
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    if (struct stat pipe{}; ::fstat(fd.get(), &pipe) == 0) source.pipes.push_back(pipe.st_ino);
    source.last_read = Clock::now();
    // The first read since the chord: how long the window took to act on it.
    if (source.begun++ == source.begun_at_arm && source.armed != Clock::time_point{}) {
      source.slowest = std::max(source.slowest, source.last_read - source.armed);
    }
    auto write = std::make_unique<Write>();
    write->source = source.id;
    write->fd = std::move(fd);
    write->content = source.content;
    write->form = static_cast<std::size_t>(form - forms.begin());
    write->asked = source.last_read;
    write->give_up = source.last_read + limits.serve_limit;
    writes.push_back(std::move(write));
    // Most texts fit the pipe whole: write at once.
    serve(*writes.back());
  }

  void on_cancelled(Source& source) {
    source.cancelled = true;
    if (ours == source.id) ours = 0;
    if (source.handle != nullptr) zwlr_data_control_source_v1_destroy(source.handle);
    source.handle = nullptr;
  }

  // Ends a read of ours: `whole` when the window took every byte.
  void end_write(Write& write, bool whole) {
    write.fd.reset();
    if (Source* s = source(write.source)) {
      ++s->ended;
      s->last_read = Clock::now();
      if (whole) {
        ++s->whole;
        s->slowest = std::max(s->slowest, s->last_read - write.asked);
      }
    }
  }

  // Writes what fits; once all is written, closes the pipe when the window
  // has read all of it, so that it sees the end only after the text.
  void serve(Write& write) {
    const std::string& bytes = write.content->forms[write.form].bytes;
    while (write.at < bytes.size()) {
      const ssize_t put = ::write(write.fd.get(), bytes.data() + write.at, bytes.size() - write.at);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno == EAGAIN) break;
      if (put <= 0) {
        // The window closed its end: it wants no more.
        end_write(write, false);
        return;
      }
      write.at += static_cast<std::size_t>(put);
    }
    if (write.at < bytes.size()) return;
    int left = 0;
    if (::ioctl(write.fd.get(), FIONREAD, &left) < 0) left = 0;
    if (left == 0) {
      end_write(write, true);
    } else if (Clock::now() >= write.give_up) {
      QLOG_DEBUG(kTarget, "A window left {} bytes of the clipboard unread: its pipe is closed",
                 left);
      end_write(write, false);
    }
  }

  void take(Read& read) {
    auto batch = batches.find(read.batch);
    if (batch == batches.end()) {
      read.fd.reset();
      return;
    }
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::read(read.fd.get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got < 0) {
        batch->second.failure = fmt::format(
            "reading \"{}\": {}", batch->second.forms[read.index].type, std::strerror(errno));
        read.fd.reset();
        return;
      }
      if (got == 0) {
        --batch->second.pending;
        read.fd.reset();
        return;
      }
      batch->second.bytes += static_cast<std::size_t>(got);
      if (batch->second.bytes > limits.save_budget) {
        batch->second.failure = "the clipboard holds more than a save keeps";
        read.fd.reset();
        return;
      }
      batch->second.forms[read.index].bytes.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Starts reading every form of the compositor's clipboard; the batch's
  // number, or 0 when it holds nothing.
  std::uint64_t start_reading() {
    if (selection == nullptr) return 0;
    const Offer& offer = *offers.at(selection);
    const std::uint64_t id = next_id++;
    Batch& batch = batches[id];
    for (const auto& type : offer.types) {
      const bool seen = std::any_of(batch.forms.begin(), batch.forms.end(),
                                    [&](const Form& f) { return f.type == type; });
      if (seen) continue;
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        batch.failure = fmt::format("no pipe: {}", std::strerror(errno));
        break;
      }
      zwlr_data_control_offer_v1_receive(offer.handle, type.c_str(), ends[1]);
      // The request holds its own copy of the write end until it is sent.
      ::close(ends[1]);
      auto read = std::make_unique<Read>();
      read->batch = id;
      read->index = batch.forms.size();
      read->fd = UniqueFd(ends[0]);
      reads.push_back(std::move(read));
      batch.forms.push_back({type, {}});
      ++batch.pending;
    }
    return id;
  }

  // --- the connection's thread ---

  void loop() {
    // A window that closes its pipe early must not end the program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::unique_lock lock(mutex);
    while (!stopping && !broken) {
      for (auto& job : std::exchange(jobs, {})) job();
      if (wl_display_dispatch_pending(display) < 0) {
        broken = true;
        break;
      }
      for (auto& write : writes) {
        if (write->fd) serve(*write);
      }
      std::erase_if(writes, [](const auto& w) { return !w->fd; });
      std::erase_if(reads, [](const auto& r) { return !r->fd; });
      changed.notify_all();
      while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) broken = true;
        if (broken) break;
      }
      if (broken) break;
      flush_pending = wl_display_flush(display) < 0;
      if (flush_pending && errno != EAGAIN) {
        wl_display_cancel_read(display);
        broken = true;
        break;
      }
      std::vector<pollfd> ready;
      ready.push_back({wl_display_get_fd(display),
                       static_cast<short>(POLLIN | (flush_pending ? POLLOUT : 0)), 0});
      ready.push_back({wake.get(), POLLIN, 0});
      bool draining = false;
      for (const auto& write : writes) {
        const bool written = write->at == write->content->forms[write->form].bytes.size();
        draining = draining || written;
        ready.push_back({write->fd.get(), static_cast<short>(written ? 0 : POLLOUT), 0});
      }
      for (const auto& read : reads) ready.push_back({read->fd.get(), POLLIN, 0});
      lock.unlock();
      const int polled =
          ::poll(ready.data(), ready.size(), draining ? static_cast<int>(kDrainPoll.count()) : -1);
      lock.lock();
      if (polled > 0 && (ready[0].revents & POLLIN) != 0) {
        if (wl_display_read_events(display) < 0) broken = true;
      } else {
        wl_display_cancel_read(display);
      }
      if (polled > 0 && (ready[0].revents & (POLLERR | POLLHUP)) != 0) broken = true;
      if ((ready[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        if (::read(wake.get(), &count, sizeof count) < 0) count = 0;
      }
      for (std::size_t i = 0; i < writes.size(); ++i) {
        // The window closed its end before it had read everything.
        if ((ready[2 + i].revents & POLLERR) != 0 && writes[i]->fd) {
          Write& write = *writes[i];
          int left = 0;
          if (::ioctl(write.fd.get(), FIONREAD, &left) < 0) left = -1;
          end_write(write, left == 0 && write.at == write.content->forms[write.form].bytes.size());
        }
      }
      const std::size_t first_read = 2 + writes.size();
      for (std::size_t i = 0; i < reads.size(); ++i) {
        if (ready[first_read + i].revents != 0 && reads[i]->fd) take(*reads[i]);
      }
      prune();
    }
    if (broken) QLOG_WARN(kTarget, "The compositor closed Quorl's clipboard connection");
    changed.notify_all();
  }

  void prune() {
    while (sources.size() > kKeptSources) {
      auto oldest = sources.begin();
      if (oldest->first == ours) break;
      const bool serving = std::any_of(writes.begin(), writes.end(),
                                       [&](const auto& w) { return w->source == oldest->first; });
      if (serving) break;
      if (oldest->second->handle != nullptr) {
        zwlr_data_control_source_v1_destroy(oldest->second->handle);
      }
      sources.erase(oldest);
    }
  }
};

namespace {

using Impl = Clipboard::Impl;

void on_offer_type(void* data, zwlr_data_control_offer_v1*, const char* type) {
  static_cast<Offer*>(data)->types.emplace_back(type);
}
const zwlr_data_control_offer_v1_listener kOffer{on_offer_type};

void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* handle) {
  auto* impl = static_cast<Impl*>(data);
  auto offer = std::make_unique<Offer>();
  offer->handle = handle;
  zwlr_data_control_offer_v1_add_listener(handle, &kOffer, offer.get());
  impl->offers[handle] = std::move(offer);
}
void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  static_cast<Impl*>(data)->on_selection(offer);
}
void on_finished(void* data, zwlr_data_control_device_v1*) {
  static_cast<Impl*>(data)->broken = true;
}
void on_primary(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  // Bound at version 1, which has no primary selection; should it come,
  // its offer is not ours to keep.
  auto* impl = static_cast<Impl*>(data);
  if (offer != nullptr && offer != impl->selection) impl->forget(offer);
}
const zwlr_data_control_device_v1_listener kDevice{on_data_offer, on_selection, on_finished,
                                                   on_primary};

// A source's record lives until its handle is destroyed, which ends its
// events.
void on_send(void* data, zwlr_data_control_source_v1*, const char* type, std::int32_t fd) {
  auto* source = static_cast<Source*>(data);
  source->impl->on_send(*source, type, fd);
}
void on_cancelled(void* data, zwlr_data_control_source_v1*) {
  auto* source = static_cast<Source*>(data);
  source->impl->on_cancelled(*source);
}
const zwlr_data_control_source_v1_listener kSource{on_send, on_cancelled};

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* impl = static_cast<Impl*>(data);
  if (std::strcmp(interface, kManager) == 0) impl->manager_name = name;
  if (std::strcmp(interface, "wl_seat") == 0 && impl->seat_name == 0) impl->seat_name = name;
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry{on_global, on_global_remove};

// Where a process of ours holds one of the pipes: its fd entry in /proc.
std::vector<std::filesystem::path> holders_of(const std::vector<ino_t>& pipes) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  for (const ino_t pipe : pipes) names.push_back(fmt::format("pipe:[{}]", pipe));
  std::vector<fs::path> found;
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (fs::directory_iterator proc("/proc", error), end; !error && proc != end;
       proc.increment(error)) {
    const std::string pid = proc->path().filename().string();
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Other users' processes cannot be looked into, and are no window of ours.
    std::error_code closed;
    for (fs::directory_iterator fd(proc->path() / "fd", closed), none; !closed && fd != none;
         fd.increment(closed)) {
      std::error_code gone;
      const auto target = fs::read_symlink(fd->path(), gone);
      if (!gone && std::find(names.begin(), names.end(), target.string()) != names.end()) {
        found.push_back(fd->path());
      }
    }
  }
  return found;
}

// Whether the fd entry still names one of the pipes.
bool still_held(const std::filesystem::path& entry, const std::vector<ino_t>& pipes) {
  std::error_code gone;
  const auto target = std::filesystem::read_symlink(entry, gone).string();
  if (gone) return false;
  return std::any_of(pipes.begin(), pipes.end(),
                     [&](ino_t pipe) { return target == fmt::format("pipe:[{}]", pipe); });
}

}  // namespace

Clipboard::Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Clipboard::~Clipboard() = default;

Result<std::unique_ptr<Clipboard>> Clipboard::connect(const Limits& limits) {
  const auto deadline = Clock::now() + limits.connect;
  const auto named = env::get("WAYLAND_DISPLAY");
  if (!named || named->empty()) return fail("No Wayland compositor to connect to");
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->display = wl_display_connect(nullptr);
  if (impl->display == nullptr) return fail("No Wayland compositor to connect to");
  impl->registry = wl_display_get_registry(impl->display);
  wl_registry_add_listener(impl->registry, &kRegistry, impl.get());
  if (auto trip = wayland::round_trip(impl->display, deadline); !trip) {
    return std::unexpected(trip.error());
  }
  if (impl->manager_name == 0) return fail("The compositor offers no data-control");
  if (impl->seat_name == 0) return fail("The compositor has no seat");
  impl->manager = static_cast<zwlr_data_control_manager_v1*>(wl_registry_bind(
      impl->registry, impl->manager_name, &zwlr_data_control_manager_v1_interface, 1));
  impl->seat = static_cast<wl_seat*>(
      wl_registry_bind(impl->registry, impl->seat_name, &wl_seat_interface, 1));
  impl->device = zwlr_data_control_manager_v1_get_data_device(impl->manager, impl->seat);
  zwlr_data_control_device_v1_add_listener(impl->device, &kDevice, impl.get());
  // The device's first events say what the clipboard holds now.
  if (auto trip = wayland::round_trip(impl->display, deadline); !trip) {
    return std::unexpected(trip.error());
  }
  impl->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return fail("no eventfd: {}", std::strerror(errno));
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<Clipboard>(new Clipboard(std::move(impl)));
}

std::shared_ptr<Clipboard> Clipboard::process() {
  static std::mutex mutex;
  static std::shared_ptr<Clipboard> connected;
  static std::string connected_to;
  static std::optional<std::string> absent_at;  // a compositor found without it
  std::lock_guard lock(mutex);
  const std::string name = env::get("WAYLAND_DISPLAY").value_or("");
  if (connected && connected_to == name && !connected->broken()) return connected;
  if (absent_at == name) return nullptr;
  auto made = connect();
  if (!made) {
    QLOG_DEBUG(kTarget, "The clipboard is reached through wl-clipboard: {}", made.error());
    absent_at = name;
    return nullptr;
  }
  // One that is still in use elsewhere lives on there until it is let go.
  connected = std::shared_ptr<Clipboard>(std::move(*made));
  connected_to = name;
  return connected;
}

bool Clipboard::broken() {
  std::lock_guard lock(impl_->mutex);
  return impl_->broken;
}

Result<Content> Clipboard::save(Clock::time_point deadline) {
  // What the compositor said before now, the latest clipboard among it.
  Sync* sync = nullptr;
  impl_->run([&] { sync = impl_->start_sync(); });
  {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->answered(lock, sync, deadline)) {
      return fail(impl_->broken ? "The compositor closed the connection"
                                : "The compositor did not answer in time");
    }
  }
  std::uint64_t batch = 0;
  bool empty = false;
  impl_->run([&] {
    batch = impl_->start_reading();
    empty = batch == 0;
  });
  if (empty) return Content{};
  if (batch == 0) return fail("The compositor closed the connection");
  std::unique_lock lock(impl_->mutex);
  const auto it = impl_->batches.find(batch);
  const bool done =
      impl_->changed.wait_until(lock, deadline, [&] { return impl_->broken || it->second.done(); });
  Batch got = std::move(it->second);
  impl_->batches.erase(it);
  if (!done || impl_->broken) {
    if (!done) return fail("The clipboard's owner did not give every form in time");
    return fail("The compositor closed the connection");
  }
  if (got.failure) return fail("{}", *got.failure);
  return Content{std::move(got.forms)};
}

Result<std::uint64_t> Clipboard::offer(const Content& content, Clock::time_point deadline) {
  std::uint64_t id = 0;
  Sync* sync = nullptr;
  impl_->run([&] {
    if (content.nothing()) {
      zwlr_data_control_device_v1_set_selection(impl_->device, nullptr);
    } else {
      auto source = std::make_unique<Source>();
      source->impl = impl_.get();
      source->id = id = impl_->next_id++;
      source->content = std::make_shared<const Content>(content);
      source->handle = zwlr_data_control_manager_v1_create_data_source(impl_->manager);
      zwlr_data_control_source_v1_add_listener(source->handle, &kSource, source.get());
      for (const auto& form : content.forms) {
        zwlr_data_control_source_v1_offer(source->handle, form.type.c_str());
      }
      zwlr_data_control_device_v1_set_selection(impl_->device, source->handle);
      impl_->sources[id] = std::move(source);
    }
    // Answered once the compositor has made it the clipboard and told
    // everyone, us included.
    sync = impl_->start_sync();
  });
  std::unique_lock lock(impl_->mutex);
  if (!impl_->answered(lock, sync, deadline)) {
    if (impl_->broken || sync == nullptr) return fail("The compositor closed the connection");
    return fail("The compositor did not take the clipboard in time");
  }
  if (id == 0) {
    impl_->ours = 0;
    return id;
  }
  Source* source = impl_->source(id);
  if (source == nullptr || source->cancelled) return fail("Another program took the clipboard");
  impl_->ours = id;
  return id;
}

void Clipboard::arm(std::uint64_t id) {
  std::lock_guard lock(impl_->mutex);
  if (Source* source = impl_->source(id)) {
    source->begun_at_arm = source->begun;
    source->whole_at_arm = source->whole;
    source->pipes.clear();
    source->armed = Clock::now();
  }
}

Taken Clipboard::taken(std::uint64_t id, Clock::time_point begin_by,
                       std::chrono::milliseconds quiet, Clock::time_point end_by) {
  std::unique_lock lock(impl_->mutex);
  const auto begun = [&] {
    Source* s = impl_->source(id);
    return s != nullptr && s->begun > s->begun_at_arm;
  };
  if (!impl_->changed.wait_until(lock, begin_by, [&] { return begun() || impl_->broken; }) ||
      !begun()) {
    return Taken::Never;
  }
  for (;;) {
    Source* s = impl_->source(id);
    if (s == nullptr) return Taken::Unfinished;
    if (s->ended == s->begun) {
      // Every pipe is written out and closed. The window sees the end of
      // the text only when it next reads, and takes the text after that:
      // once it has closed its end too, it has seen the end.
      const std::vector<ino_t> pipes = s->pipes;
      lock.unlock();
      auto holders = holders_of(pipes);
      while (!holders.empty() && Clock::now() < end_by) {
        std::erase_if(holders, [&](const auto& entry) { return !still_held(entry, pipes); });
        if (!holders.empty()) std::this_thread::sleep_for(kDrainPoll);
      }
      const auto closed = Clock::now();
      lock.lock();
      s = impl_->source(id);
      if (s == nullptr) return Taken::Unfinished;
      if (!holders.empty()) return Taken::Unfinished;
      if (s->ended != s->begun) continue;  // another read began meanwhile
      // A window that ran slowly to its last byte runs as slowly to where
      // it takes the text and maybe asks again: it is given that long more.
      const auto wait = std::clamp<Clock::duration>(s->slowest * kEndFactor, quiet, kLongestEnd);
      const auto from = std::max(closed, s->last_read);
      impl_->changed.wait_until(lock, std::min(from + wait, end_by),
                                [&] { return impl_->broken || s->ended != s->begun; });
      if (s->ended != s->begun) continue;
      QLOG_DEBUG(kTarget,
                 "The window read the text {} times, took up to {} ms a step, and was "
                 "given {} ms more",
                 s->begun - s->begun_at_arm,
                 std::chrono::duration_cast<std::chrono::milliseconds>(s->slowest).count(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
      return s->whole > s->whole_at_arm ? Taken::Whole : Taken::Unfinished;
    }
    if (Clock::now() >= end_by || impl_->broken) return Taken::Unfinished;
    impl_->changed.wait_until(lock, end_by);
  }
}

namespace {

std::vector<Form> sorted(std::vector<Form> forms) {
  std::sort(forms.begin(), forms.end(),
            [](const Form& a, const Form& b) { return a.type < b.type; });
  return forms;
}

}  // namespace

bool Clipboard::holds(const Content& content, Clock::time_point deadline) {
  auto now = save(deadline);
  if (!now) {
    QLOG_DEBUG(kTarget, "The clipboard cannot be read back: {}", now.error());
    return false;
  }
  return sorted(now->forms) == sorted(content.forms);
}

bool Clipboard::current(std::uint64_t id) {
  std::lock_guard lock(impl_->mutex);
  return id != 0 && impl_->ours == id;
}

std::optional<Content> Clipboard::serving() {
  std::lock_guard lock(impl_->mutex);
  Source* source = impl_->ours != 0 ? impl_->source(impl_->ours) : nullptr;
  if (source == nullptr) return std::nullopt;
  return *source->content;
}

}  // namespace quorl::inject::data_control
