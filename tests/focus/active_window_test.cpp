// The focused X window and who runs it, on a real X server: a GTK
// application started as its own process, and windows the test makes itself
// with the properties a window manager and a toolkit would set.
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "client.hpp"
#include "core/c_ptr.hpp"
#include "focus/active_window.hpp"

namespace quorl::focus {
namespace {

using namespace std::chrono_literals;

std::string self_program() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

std::string host() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

class X {
 public:
  X() : c_(xcb_connect(nullptr, nullptr)) {}
  ~X() { xcb_disconnect(c_); }
  X(const X&) = delete;
  X& operator=(const X&) = delete;
  xcb_connection_t* get() const { return c_; }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

  xcb_atom_t atom(const char* name) const {
    MallocPtr<xcb_intern_atom_reply_t> got(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return got ? got->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // A mapped window; waits until the server has mapped it.
  xcb_window_t window(xcb_window_t parent) const {
    const xcb_window_t w = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, parent, 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &mask);
    xcb_map_window(c_, w);
    xcb_flush(c_);
    while (auto* event = xcb_wait_for_event(c_)) {
      const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                          reinterpret_cast<xcb_map_notify_event_t*>(event)->window == w;
      std::free(event);
      if (mapped) break;
    }
    return w;
  }

  void set(xcb_window_t w, xcb_atom_t name, xcb_atom_t type, std::uint8_t format, const void* data,
           std::uint32_t units) const {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, name, type, format, units, data);
  }
  void set_text(xcb_window_t w, xcb_atom_t name, const std::string& bytes) const {
    set(w, name, XCB_ATOM_STRING, 8, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }

  // The focus on `w`, once the server has it.
  void focus(xcb_window_t w) const {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
};

TEST(ActiveWindow, AGtkApplicationItsProcessAndClass) {
  auto app = test::GtkTestApp::start();
  const auto found = active_window();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, app->pid());
  EXPECT_EQ(found->program, "quorl_gtk_test_app");
  // GTK names the window after the program: its name, and the same
  // capitalised as the class.
  EXPECT_EQ(found->instance, "quorl_gtk_test_app");
  EXPECT_EQ(found->wm_class, "Quorl_gtk_test_app");
  EXPECT_NE(found->client, 0u);
}

// Where the focus sits in a window tree, which window is the client, and
// when its pid counts.
TEST(ActiveWindow, ClientWindowAndProcessFromTheProperties) {
  X x;
  ASSERT_TRUE(x.ok());
  const xcb_atom_t wm_state = x.atom("WM_STATE");
  const xcb_atom_t net_pid = x.atom("_NET_WM_PID");
  const auto own_pid = static_cast<std::uint32_t>(getpid());

  struct Case {
    const char* name;
    bool framed;          // a frame holds the client, as a window manager's does
    bool focus_on_frame;  // else on a child inside the client
    bool with_pid;
    const char* machine;  // WM_CLIENT_MACHINE; null: not set
    bool pid_counts;
  };
  const std::string here = host();
  const Case cases[] = {
      {"no window manager, focus in a child", false, false, true, here.c_str(), true},
      {"framed client, focus in a child", true, false, true, here.c_str(), true},
      {"framed client, focus on the frame", true, true, true, nullptr, true},
      {"client of another machine", false, false, true, "elsewhere.invalid", false},
      {"no pid", true, false, false, here.c_str(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const xcb_window_t top = x.window(x.root());
    const xcb_window_t client = c.framed ? x.window(top) : top;
    const xcb_window_t inner = x.window(client);
    const std::string names = std::string("probe-instance") + '\0' + "ProbeClass" + '\0';
    x.set_text(client, XCB_ATOM_WM_CLASS, names);
    if (c.framed) {
      const std::uint32_t state[2] = {1, 0};
      x.set(client, wm_state, wm_state, 32, state, 2);
    }
    if (c.with_pid) x.set(client, net_pid, XCB_ATOM_CARDINAL, 32, &own_pid, 1);
    if (c.machine != nullptr) x.set_text(client, XCB_ATOM_WM_CLIENT_MACHINE, c.machine);
    const xcb_window_t focused = c.focus_on_frame ? top : inner;
    x.focus(focused);

    const auto found = active_window();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->focus, focused);
    EXPECT_EQ(found->client, client);
    EXPECT_EQ(found->instance, "probe-instance");
    EXPECT_EQ(found->wm_class, "ProbeClass");
    if (c.pid_counts) {
      EXPECT_EQ(found->pid, getpid());
      EXPECT_EQ(found->program, self_program());
    } else {
      EXPECT_FALSE(found->pid);
      EXPECT_EQ(found->program, "");
    }
    xcb_destroy_window(x.get(), top);
    xcb_flush(x.get());
  }
}

// A server that stops answering (here: another client grabs it) costs the
// query its limit, not the caller's thread.
TEST(ActiveWindow, AServerThatDoesNotAnswerCostsTheLimit) {
  X asker;
  X grabber;
  ASSERT_TRUE(asker.ok() && grabber.ok());
  xcb_grab_server(grabber.get());
  std::free(xcb_get_input_focus_reply(grabber.get(), xcb_get_input_focus(grabber.get()), nullptr));
  EXPECT_FALSE(active_window_on(asker.get(), std::chrono::steady_clock::now() + 100ms));
  xcb_ungrab_server(grabber.get());
  xcb_flush(grabber.get());
  // The replies given up on are dropped: the connection answers the next one.
  const xcb_window_t w = asker.window(asker.root());
  asker.focus(w);
  const auto found = active_window_on(asker.get(), std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->client, w);
}

TEST(ActiveWindow, UnknownUnderWayland) {
  X x;
  ASSERT_TRUE(x.ok());
  x.focus(x.window(x.root()));
  const char* before = std::getenv("XDG_SESSION_TYPE");
  const std::string saved = before != nullptr ? before : "";
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_FALSE(active_window());
  EXPECT_FALSE(active_window_on(x.get(), std::chrono::steady_clock::now() + 1s));
  if (before != nullptr) {
    setenv("XDG_SESSION_TYPE", saved.c_str(), 1);
  } else {
    unsetenv("XDG_SESSION_TYPE");
  }
  EXPECT_TRUE(active_window());
}

}  // namespace
}  // namespace quorl::focus
