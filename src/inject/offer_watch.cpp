/*
 * Finds the file in which a newly started wl-copy keeps the offered text, and counts through
 * inotify how often that file is opened and then closed without writing. buffers() is listed
 * before wl-copy starts, and find() then searches only folders missing from that list, so a
 * wl-copy left over from an earlier paste is not watched. The counters begun_ and ended_ change
 * only in take_events, which arm, served_by and quiet_for call before each decision. arm has to
 * run before served_by: ended_at_arm_ starts at zero, so an unarmed watch counts every close since
 * find().
 */
#include "inject/offer_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/datafile.hpp"

namespace quorl::inject::offer {
namespace {

namespace fs = std::filesystem;

// wl-copy 2.1 makes its folder here whatever TMPDIR says.
constexpr const char* kFolder = "/tmp";
constexpr std::string_view kPrefix = "wl-copy-buffer-";

// The size is checked first so that files which cannot match are never read. A failed size query
// or a failed read counts as not holding the bytes.
bool holds(const fs::path& file, std::string_view bytes) {
  std::error_code error;
  if (fs::file_size(file, error) != bytes.size() || error) return false;
  auto content = datafile::read(file);
  return content && *content && **content == bytes;
}

}  // namespace

std::set<std::string> buffers() {
  std::set<std::string> names;
  std::error_code error;
  // A listing error ends the loop quietly and keeps the names found so far; if /tmp cannot be
  // opened, the set is empty.
  for (fs::directory_iterator it(kFolder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kPrefix)) names.insert(name);
  }
  return names;
}

std::optional<Watch> Watch::find(const std::set<std::string>& before, std::string_view bytes) {
  for (const auto& name : buffers()) {
    if (before.contains(name)) continue;
    std::error_code error;
    for (fs::directory_iterator it(fs::path(kFolder) / name, error), end; !error && it != end;
         it.increment(error)) {
      if (!holds(it->path(), bytes)) continue;
      // The descriptor is nonblocking so that take_events can drain it until read finds nothing.
      // If the file is found but the descriptor or the watch cannot be made, no watch is returned
      // and the caller falls back to its fixed waits.
      UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      if (!fd) return std::nullopt;
      // A close after writing raises IN_CLOSE_WRITE, which is not watched, so only reads are
      // counted.
      if (inotify_add_watch(fd.get(), it->path().c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) {
        return std::nullopt;
      }
      return Watch(std::move(fd));
    }
  }
  return std::nullopt;
}

void Watch::take_events() {
  alignas(inotify_event) std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    // Zero or less means nothing is waiting on the nonblocking descriptor, or the read failed;
    // either way the counts stay as they are.
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      if ((event->mask & IN_OPEN) != 0) ++begun_;
      if ((event->mask & IN_CLOSE_NOWRITE) != 0) ++ended_;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void Watch::arm() {
  take_events();
  // For example, begun_ 3 and ended_ 1 give 3: the two reads still open must close, and then one
  // more read must end, before served_by sees ended_ above 3. max keeps surplus closes from
  // lowering the mark.
  ended_at_arm_ = ended_ + std::max(0, begun_ - ended_);
}

bool Watch::served_by(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    take_events();
    if (ended_ > ended_at_arm_) return true;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd_.get(), POLLIN, 0};
    // A poll that times out returns 0 and the loop looks again. EINTR retries; any other poll
    // error gives false.
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

bool Watch::quiet_for(std::chrono::milliseconds quiet,
                      std::chrono::steady_clock::time_point deadline) {
  auto quiet_from = std::chrono::steady_clock::now();
  for (;;) {
    const int begun_before = begun_;
    take_events();
    const auto now = std::chrono::steady_clock::now();
    // The quiet span restarts on each pass that sees a new open, or a read still open. Passes
    // happen only when an event wakes poll or its wait runs out.
    if (begun_ != begun_before || begun_ > ended_) quiet_from = now;
    if (now - quiet_from >= quiet) return true;
    if (now >= deadline) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(std::min(quiet_from + quiet, deadline) - now);
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

}  // namespace quorl::inject::offer
