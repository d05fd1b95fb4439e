#pragma once
// X11 helpers for the listener tests: keys pressed by keycode through XTest
// (xdotool's keysym presses can touch the other side's key too), and a
// private Xvfb that a test may kill and start again.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

extern char** environ;

namespace quorl::hotkey::testing {

class XTestKeys {
 public:
  explicit XTestKeys(const std::optional<std::string>& display = std::nullopt)
      : c_(xcb_connect(display ? display->c_str() : nullptr, nullptr)) {}
  ~XTestKeys() { xcb_disconnect(c_); }
  XTestKeys(const XTestKeys&) = delete;
  XTestKeys& operator=(const XTestKeys&) = delete;
  bool ok() const { return xcb_connection_has_error(c_) == 0; }
  void press(std::uint8_t keycode) { fake(XCB_KEY_PRESS, keycode); }
  void release(std::uint8_t keycode) { fake(XCB_KEY_RELEASE, keycode); }
  void tap(std::uint8_t keycode) {
    press(keycode);
    release(keycode);
  }

 private:
  void fake(std::uint8_t type, std::uint8_t keycode) {
    xcb_test_fake_input(c_, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // A round trip, so the server has handled the key before we go on.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  xcb_connection_t* c_;
};

// An Xvfb of our own on a display number nobody uses.
class PrivateXvfb {
 public:
  PrivateXvfb() {
    for (int n = 40 + (::getpid() % 200);; ++n) {
      if (!std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
          !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
        number_ = n;
        break;
      }
    }
  }
  ~PrivateXvfb() { stop(); }
  std::string display() const { return ":" + std::to_string(number_); }

  bool start() {
    const std::string d = display();
    const char* argv[] = {"Xvfb", d.c_str(), "-nolisten", "tcp", "-noreset", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc =
        posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    for (int i = 0; i < 400; ++i) {
      xcb_connection_t* c = xcb_connect(d.c_str(), nullptr);
      const bool up = xcb_connection_has_error(c) == 0;
      xcb_disconnect(c);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int number_ = 0;
  pid_t pid_ = -1;
};

}  // namespace quorl::hotkey::testing
