// A session whose typing fails shows its text in the response popup. The
// typing method is chosen once per process, so this runs in a process of
// its own that looks like a Wayland desktop whose ydotool looks able to
// type (Debian's 0.1.8 with a socket where its daemon would listen) but
// fails (the windows stay on the X server).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "session_desktop.hpp"
#include "userdata/history.hpp"

namespace quorl::test {
namespace {

class TypingFails : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_type_ = new ScopedEnv("XDG_SESSION_TYPE", "wayland");
    wayland_ = new ScopedEnv("WAYLAND_DISPLAY", "quorl-test-no-compositor");
    backend_ = new ScopedEnv("GDK_BACKEND", "x11");
    programs_ = new FakePrograms();
    programs_->add_which();
    // What Debian's ydotool says on a machine without uinput.
    programs_->add("ydotool",
                   "[ \"$1\" = --version ] && { echo 'ydotool: Unknown tool: --version' >&2; "
                   "exit 1; }\n"
                   "[ \"$2\" = --help ] && exit 0\n"
                   "echo 'failed to open uinput device' >&2\nexit 1\n");
    // A daemon's socket left behind: ydotool counts as able to press keys.
    socket_dir_ = new TempDir();
    const auto socket_path = *socket_dir_ / "ydotool_socket";
    daemon_socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(daemon_socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    daemon_env_ = new ScopedEnv("YDOTOOL_SOCKET", socket_path.string());
    desk_ = new SessionDesktop();
  }
  static void TearDownTestSuite() {
    delete desk_;
    delete daemon_env_;
    ::close(daemon_socket_);
    delete socket_dir_;
    delete programs_;
    delete backend_;
    delete wayland_;
    delete session_type_;
  }
  void SetUp() override { ASSERT_TRUE(desk_->error.empty()) << desk_->error; }

  static inline SessionDesktop* desk_ = nullptr;
  static inline FakePrograms* programs_ = nullptr;
  static inline TempDir* socket_dir_ = nullptr;
  static inline int daemon_socket_ = -1;
  static inline ScopedEnv* daemon_env_ = nullptr;
  static inline ScopedEnv* session_type_ = nullptr;
  static inline ScopedEnv* wayland_ = nullptr;
  static inline ScopedEnv* backend_ = nullptr;
};

TEST_F(TypingFails, TheTextGoesToThePopupInstead) {
  SessionDesktop& desk = *desk_;
  desk.app->set_entry_text("");
  ASSERT_TRUE(desk.focus("entry", "text"));
  desk.gateway.push_script(answer_with("Could not be typed"));
  const std::size_t mark = desk.events.mark();
  const std::size_t before = desk.gateway.call_count();
  auto started = run_pumped(desk.engine->start_session());
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(pump_until([&] {
    return desk.gateway.call_count() > before &&
           desk.gateway.call(before).count(pb::AudioRequest::kStartRequest) == 1;
  }));
  run_pumped(desk.engine->stop_session());
  ASSERT_TRUE(pump_until([&] { return desk.events.idle_since(mark); }, 40s))
      << ::testing::PrintToString(desk.events.since(mark));

  EXPECT_EQ(desk.events.since(mark),
            (std::vector<std::string>{"state:connecting", "state:listening", "state:processing",
                                      "final-text", "state:injecting", "injection-error",
                                      "result-text", "state:idle"}));
  const auto errors = desk.events.payloads(mark, "injection-error");
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_TRUE(errors.front().is_string());
  EXPECT_TRUE(errors.front().get<std::string>().starts_with(
      "ydotool type failed: failed to open uinput device"))
      << errors.front();
  EXPECT_TRUE(desk.logged("Injection failed, falling back to response popup + TTS"));
  ASSERT_TRUE(pump_until([&] { return desk.shell().is_visible("response-popup") == true; }));
  ASSERT_TRUE(wait_for_page(desk.shell(), "response-popup"));
  EXPECT_EQ(
      run_js(desk.shell(), "response-popup", "return await appShell.core.invoke('get_final_text')"),
      R"("Could not be typed")");
  // And why it is there, in the words the bubble had.
  EXPECT_EQ(run_js(desk.shell(), "response-popup",
                   "return await appShell.core.invoke('get_untyped_reason')"),
            json::dump(errors.front()));
  EXPECT_EQ(history::load_entries(desk.shell().data_dir()).front().text, "Could not be typed");
  EXPECT_EQ(desk.app->entry_text(), "");
}

}  // namespace
}  // namespace quorl::test
