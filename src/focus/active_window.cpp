#include "focus/active_window.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "core/c_ptr.hpp"
#include "core/display.hpp"
#include "core/log.hpp"

namespace quorl::focus {
namespace {

constexpr const char* kLog = "quorl::focus::active_window";

using Clock = std::chrono::steady_clock;

// A frame that holds the client deeper than this is no frame a window
// manager makes; the search stops there rather than walk a whole toolkit's
// window tree.
constexpr std::size_t kMaxSearched = 64;

// Asks one X server with every wait bounded by one deadline: a server (or
// a client grabbing it) that stops answering costs the caller at most the
// time it gave.
class Query {
 public:
  Query(xcb_connection_t* c, Clock::time_point deadline) : c_(c), deadline_(deadline) {}

  bool failed() const { return failed_; }

  // The reply to a request sent; none (and the reply discarded when it comes
  // later) once the deadline has passed or the request failed.
  template <class R>
  MallocPtr<R> wait(unsigned sequence) {
    if (failed_) {
      xcb_discard_reply(c_, sequence);
      return nullptr;
    }
    xcb_flush(c_);
    for (;;) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(c_, sequence, &reply, &error) != 0) {
        std::free(error);
        return MallocPtr<R>(static_cast<R*>(reply));
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (xcb_connection_has_error(c_) != 0 || left <= 0) {
        xcb_discard_reply(c_, sequence);
        failed_ = true;
        return nullptr;
      }
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    }
  }

  xcb_atom_t atom(const char* name) {
    const auto cookie = xcb_intern_atom(c_, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
    auto got = wait<xcb_intern_atom_reply_t>(cookie.sequence);
    return got ? got->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // The property's bytes; none when it is not set (or not of `type`).
  std::optional<std::string> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                      std::uint32_t words = 256) {
    if (name == XCB_ATOM_NONE) return std::nullopt;
    const auto cookie = xcb_get_property(c_, 0, window, name, type, 0, words);
    auto got = wait<xcb_get_property_reply_t>(cookie.sequence);
    if (!got || got->type == XCB_ATOM_NONE) return std::nullopt;
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(got.get()));
    const int length = xcb_get_property_value_length(got.get());
    return std::string(bytes, static_cast<std::size_t>(std::max(length, 0)));
  }

  std::optional<std::uint32_t> word(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    auto bytes = property(window, name, type, 1);
    if (!bytes || bytes->size() != 4) return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, bytes->data(), 4);
    return value;
  }

  struct Tree {
    xcb_window_t parent = XCB_NONE;
    std::vector<xcb_window_t> children;
  };
  std::optional<Tree> tree(xcb_window_t window) {
    auto got = wait<xcb_query_tree_reply_t>(xcb_query_tree(c_, window).sequence);
    if (!got) return std::nullopt;
    const xcb_window_t* list = xcb_query_tree_children(got.get());
    return Tree{got->parent,
                std::vector<xcb_window_t>(list, list + xcb_query_tree_children_length(got.get()))};
  }

  xcb_window_t input_focus() {
    auto got = wait<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_).sequence);
    return got ? got->focus : static_cast<xcb_window_t>(XCB_NONE);
  }

 private:
  xcb_connection_t* c_;
  Clock::time_point deadline_;
  bool failed_ = false;
};

std::string local_host() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

// The first string of a property that holds strings each ended by a NUL.
std::string first_string(const std::string& bytes) {
  return bytes.substr(0, bytes.find('\0'));
}

// The client of the window with the focus: the nearest window at or above
// it that the window manager manages, else one the window manager's frame
// holds (a manager that focuses its frame), else the top level.
std::optional<xcb_window_t> client_of(Query& q, xcb_window_t focus, xcb_window_t root,
                                      xcb_atom_t wm_state) {
  xcb_window_t top = focus;
  for (xcb_window_t window = focus; window != XCB_NONE && window != root;) {
    if (q.property(window, wm_state, XCB_GET_PROPERTY_TYPE_ANY, 1)) return window;
    auto tree = q.tree(window);
    if (!tree) return std::nullopt;
    top = window;
    window = tree->parent;
  }
  std::deque<xcb_window_t> queue{top};
  for (std::size_t searched = 0; !queue.empty() && searched < kMaxSearched; ++searched) {
    const xcb_window_t window = queue.front();
    queue.pop_front();
    if (window != top && q.property(window, wm_state, XCB_GET_PROPERTY_TYPE_ANY, 1)) return window;
    auto tree = q.tree(window);
    if (!tree) return std::nullopt;
    queue.insert(queue.end(), tree->children.begin(), tree->children.end());
  }
  if (q.failed()) return std::nullopt;
  return top;
}

}  // namespace

std::string program_of(pid_t pid) {
  if (pid <= 0) return {};
  const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
  std::error_code error;
  std::string exe = std::filesystem::read_symlink(proc / "exe", error).filename().string();
  if (!error && !exe.empty()) {
    // A program replaced on disk while it runs (an upgrade) is still itself.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) {
      exe.resize(exe.size() - kDeleted.size());
    }
    return exe;
  }
  // Another user's process hides its executable but not its name.
  std::ifstream comm(proc / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::optional<ActiveWindow> active_window_on(xcb_connection_t* connection,
                                             Clock::time_point deadline) {
  if (display::is_wayland() || connection == nullptr || xcb_connection_has_error(connection) != 0) {
    return std::nullopt;
  }
  Query q(connection, deadline);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  const xcb_atom_t wm_state = q.atom("WM_STATE");
  const xcb_atom_t net_active = q.atom("_NET_ACTIVE_WINDOW");
  const xcb_atom_t net_pid = q.atom("_NET_WM_PID");

  ActiveWindow out;
  // The keys go where the input focus is, whatever the window manager last
  // announced; its _NET_ACTIVE_WINDOW serves where the focus names no window.
  out.focus = q.input_focus();
  if (out.focus == XCB_NONE || out.focus == XCB_INPUT_FOCUS_POINTER_ROOT || out.focus == root) {
    out.focus = q.word(root, net_active, XCB_ATOM_WINDOW).value_or(XCB_NONE);
  }
  if (q.failed() || out.focus == XCB_NONE) return std::nullopt;
  const auto client = client_of(q, out.focus, root, wm_state);
  if (!client) return std::nullopt;
  out.client = *client;

  if (auto names = q.property(out.client, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
    out.instance = first_string(*names);
    const auto end = names->find('\0');
    if (end != std::string::npos) out.wm_class = first_string(names->substr(end + 1));
  }
  const auto pid = q.word(out.client, net_pid, XCB_ATOM_CARDINAL);
  const auto machine = q.property(out.client, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING);
  if (q.failed()) return std::nullopt;
  const bool here = !machine || first_string(*machine) == local_host();
  if (pid && *pid > 0 && *pid <= static_cast<std::uint32_t>(INT_MAX) && here) {
    out.pid = static_cast<pid_t>(*pid);
    out.program = program_of(*out.pid);
  }
  QLOG_DEBUG(kLog, "Focused window 0x{:x} (client 0x{:x}): class '{}' '{}', pid {}, program '{}'",
             out.focus, out.client, out.instance, out.wm_class, out.pid ? *out.pid : 0,
             out.program);
  return out;
}

std::optional<ActiveWindow> active_window(std::chrono::milliseconds limit) {
  if (display::is_wayland()) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  // Connecting to a local display is a socket and a short hand-shake.
  CPtr<xcb_connection_t, xcb_disconnect> connection(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(connection.get()) != 0) return std::nullopt;
  return active_window_on(connection.get(), deadline);
}

}  // namespace quorl::focus
