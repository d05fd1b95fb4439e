// Quorl's windows on a wlroots desktop: a headless sway (the harness's
// --sway) with GTK on Wayland, as main() chooses it where the compositor
// offers layer-shell. A native GTK window has the keyboard; the bubble shows
// over it through a session's states and never takes the focus from it,
// drawn centred near the top; the response window floats at the top right
// instead of being tiled beside the applications, is painted, and leaves the
// focus where it was. sway's own tree says which window has the focus, and
// grim what the screen shows.
#include <gdk/gdkwayland.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/context.hpp"
#include "app/session_wiring.hpp"
#include "client.hpp"
#include "core/display.hpp"
#include "core/json.hpp"
#include "core/proc.hpp"
#include "program_parts.hpp"
#include "runtime/runtime.hpp"
#include "session/engine.hpp"
#include "shell/shell.hpp"
#include "shell_pump.hpp"
#include "test_support.hpp"

namespace {

using namespace quorl;
using namespace std::chrono_literals;
using quorl::test::pump_until;
using quorl::test::wait_for_page;

// sway's IPC socket, in the runtime folder the harness gave it.
std::string sway_socket() {
  const char* root = std::getenv("QUORL_DESKTOP_ROOT");
  if (root == nullptr) return {};
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(root) / "sway" / "run", ec)) {
    if (entry.path().filename().string().starts_with("sway-ipc.")) return entry.path();
  }
  return {};
}

json::Ordered sway_tree() {
  proc::Options options;
  options.capture_stdout = true;
  options.timeout = 10s;
  auto outcome = proc::run({"swaymsg", "-s", sway_socket(), "-t", "get_tree", "-r"}, options);
  if (!outcome || !outcome->success()) return nullptr;
  return json::Ordered::parse(outcome->out, nullptr, false);
}

// Every window sway manages (tiled or floating), depth first.
void windows_of(const json::Ordered& node, std::vector<json::Ordered>& out) {
  if (!node.is_object()) return;
  const auto type = node.value("type", "");
  if ((type == "con" || type == "floating_con") && node.contains("pid")) out.push_back(node);
  for (const char* key : {"nodes", "floating_nodes"}) {
    if (node.contains(key)) {
      for (const auto& child : node.at(key)) windows_of(child, out);
    }
  }
}

struct Managed {
  std::vector<std::string> names;
  std::vector<std::string> rects;
  int focused_pid = 0;
  std::string focused_name;
};

Managed managed() {
  std::vector<json::Ordered> all;
  windows_of(sway_tree(), all);
  Managed m;
  for (const auto& w : all) {
    m.names.push_back(w.value("name", ""));
    m.rects.push_back(w.value("rect", json::Ordered()).dump());
    if (w.value("focused", false)) {
      m.focused_pid = w.value("pid", 0);
      m.focused_name = w.value("name", "");
    }
  }
  return m;
}

// The screen as grim reads it from the compositor: a binary PPM.
struct Screen {
  int width = 0;
  int height = 0;
  std::string rgb;

  static Screen grab() {
    proc::Options options;
    options.capture_stdout = true;
    options.timeout = 10s;
    Screen s;
    auto outcome = proc::run({"grim", "-t", "ppm", "-"}, options);
    if (!outcome || !outcome->success()) return s;
    int max = 0;
    int used = 0;
    if (std::sscanf(outcome->out.c_str(), "P6 %d %d %d%n", &s.width, &s.height, &max, &used) != 3)
      return s;
    s.rgb = outcome->out.substr(static_cast<std::size_t>(used) + 1);
    if (s.rgb.size() < static_cast<std::size_t>(s.width * s.height * 3)) s = {};
    return s;
  }

  std::array<int, 3> at(int x, int y) const {
    const auto i = static_cast<std::size_t>((y * width + x) * 3);
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }

  // Of a rectangle's pixels, the share that differs from `before`, and
  // whether it holds more than one colour.
  double changed(const Screen& before, int x0, int y0, int w, int h) const {
    int differ = 0;
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) differ += at(x, y) != before.at(x, y) ? 1 : 0;
    }
    return static_cast<double>(differ) / (w * h);
  }
  bool several_colours(int x0, int y0, int w, int h) const {
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) {
        if (at(x, y) != at(x0, y0)) return true;
      }
    }
    return false;
  }
};

// The screen as a PNG among the test's artefacts, for a look after a
// failure; its path.
std::string keep_screen(const std::string& name) {
  const std::filesystem::path dir = QUORL_TEST_ARTEFACTS;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto file = (dir / (name + ".png")).string();
  proc::Options options;
  options.timeout = 10s;
  auto outcome = proc::run({"grim", file}, options);
  return outcome && outcome->success() ? file : "(grim failed)";
}

bool dark(const std::array<int, 3>& c) {
  return c[0] < 60 && c[1] < 60 && c[2] < 60;
}

template <class T>
T run_pumped(asio::awaitable<T> task) {
  auto future =
      asio::co_spawn(runtime::Runtime::global().task_executor(), std::move(task), asio::use_future);
  pump_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 60s);
  return future.get();
}

class WindowsOnSway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::unsetenv("GDK_BACKEND");
    // As main() does before GTK starts.
    shell::apply_preferred_gdk_backend(display::is_wayland());
    shell::apply_webkit_environment();
    ASSERT_STREQ(std::getenv("GDK_BACKEND"), "wayland") << "run under the harness with --sway";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()));
    ASSERT_FALSE(sway_socket().empty());
    // Quorl's windows follow the desktop's look: in the dark one their
    // edges stand out against the test window's light entry and button.
    // Said before any page exists, as a desktop would.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }

  void SetUp() override {
    data_ = std::make_unique<test::TempDir>();
    auto context = app::build_app_context();
    for (auto& window : context.windows) {
      // The dashboard stays out of the way: the native window is what the
      // user types into.
      if (window.label == "main") window.visible = false;
    }
    shell::Builder builder;
    builder.invoke_handler([](shell::Shell&, shell::Call&) { return false; })
        .data_dir(data_->path() / "data")
        .tray_library("libquorl-no-such-tray.so.9");
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    ASSERT_TRUE(shell_->start());
    ASSERT_TRUE(wait_for_page(*shell_, "bubble"));
    // A native Wayland window with its entry focused: the compositor's
    // focus, since the headless seat has no keyboard to give any window.
    target_ =
        test::GtkTestApp::start({{"GDK_BACKEND", "wayland"}, {"QUORL_TEST_APP_NO_KEYBOARD", "1"}});
    ASSERT_TRUE(pump_until([&] { return managed().focused_pid == target_->pid(); }, 20s))
        << "focused: " << managed().focused_name;
    // And drawn: what the tests compare against is its light entry at the
    // top and its black terminal filling the middle, not a frame before.
    ASSERT_TRUE(pump_until(
        [] {
          const Screen now = Screen::grab();
          return now.width > 0 && !dark(now.at(now.width / 2, 45)) &&
                 dark(now.at(now.width / 2, now.height / 2));
        },
        20s))
        << "the screen in " << keep_screen("target");
  }

  void TearDown() override {
    target_.reset();
    shell_.reset();
    EXPECT_TRUE(test::wait_for_child_processes());
  }

  std::unique_ptr<test::TempDir> data_;
  std::unique_ptr<shell::Shell> shell_;
  std::unique_ptr<test::GtkTestApp> target_;
};

TEST_F(WindowsOnSway, TheBubbleShowsCentredAtTheTopAndNeverTakesTheFocus) {
  const Screen before = Screen::grab();
  ASSERT_GT(before.width, 0);
  const int centre = before.width / 2;
  // The pill's middle: the window's top is its y, and the pill fills the
  // middle of its 64 px.
  const int pill_y = 32 + 32;
  ASSERT_FALSE(dark(before.at(centre, pill_y)));

  shell_->show("bubble");
  ASSERT_TRUE(pump_until([&] { return shell_->is_visible("bubble") == true; }));
  // A session's states while the key is held, each drawn over the window
  // that keeps the keyboard.
  for (const char* state : {"connecting", "listening", "processing"}) {
    shell_->emit("state-changed", json::Ordered(state));
    ASSERT_TRUE(pump_until([&] { return dark(Screen::grab().at(centre, pill_y)); }, 20s))
        << state << ", the screen in " << keep_screen("bubble");
    const Managed now = managed();
    EXPECT_EQ(now.focused_pid, target_->pid()) << state << ": focused " << now.focused_name;
    // Neither tiled nor floating: not a window sway manages at all.
    EXPECT_EQ(std::count(now.names.begin(), now.names.end(), "Quorl"), 0) << state;
  }
  // Nowhere but at the top centre.
  const Screen shown = Screen::grab();
  EXPECT_LT(shown.changed(before, 0, 120, before.width, before.height - 120), 0.01);
  EXPECT_FALSE(dark(shown.at(centre - 200, pill_y)));
  EXPECT_FALSE(dark(shown.at(centre + 200, pill_y)));
}

TEST_F(WindowsOnSway, TheResponseWindowFloatsTopRightPaintedAndGivesTheFocusBack) {
  const Screen before = Screen::grab();
  ASSERT_GT(before.width, 0);
  const Managed tiled = managed();
  test::OwnedParts parts;
  auto engine = session::SessionEngine::create(runtime::Runtime::global().executor(),
                                               app::session_ports(*shell_, parts.parts()));
  run_pumped(engine->show_response_popup(session::SessionKind::Agent));
  ASSERT_TRUE(pump_until([&] { return shell_->is_visible("response-popup") == true; }));
  ASSERT_TRUE(wait_for_page(*shell_, "response-popup"));

  // Where its page is: 420 x 360 at 16 px from the right edge, 40 from the
  // top; painted there (not the window below, not one colour), and its dark
  // page ending at its edges: the test window's light entry and button show
  // just above, left and right of it. The page comes in by a fade and a
  // slight zoom, so a frame of the way in is painted and changed but not
  // yet dark at its edges: what is looked at is the page once it is all in.
  const int x = before.width - 420 - 16;
  const int y = 40;
  const int row = 80;
  const std::pair<std::pair<int, int>, std::pair<int, int>> edges[] = {
      {{x - 3, row}, {x + 12, row}},
      {{x + 420 + 3, row}, {x + 420 - 12, row}},
      {{x + 210, y - 3}, {x + 210, y + 12}}};
  // What is wrong with the screen, or nothing.
  const auto wrong = [&](const Screen& now) -> std::string {
    if (now.changed(before, x, y, 420, 360) <= 0.5 || !now.several_colours(x, y, 420, 360)) {
      return fmt::format("not painted (changed {})", now.changed(before, x, y, 420, 360));
    }
    for (const auto& [outside, inside] : edges) {
      if (dark(now.at(outside.first, outside.second))) {
        return fmt::format("dark outside at {},{}", outside.first, outside.second);
      }
      if (!dark(now.at(inside.first, inside.second))) {
        return fmt::format("not dark inside at {},{}", inside.first, inside.second);
      }
    }
    return "";
  };
  std::string seen;
  ASSERT_TRUE(pump_until([&] { return (seen = wrong(Screen::grab())).empty(); }, 20s))
      << seen << ", the screen in " << keep_screen("response-window");
  EXPECT_EQ(shell_->outer_position("response-popup"), (shell::Point{x, y}));

  // Not tiled beside the applications: sway manages the same windows as
  // before, at the same size; the keyboard is the response window's, as
  // on X11, so no window of the tree has it.
  Managed now;
  EXPECT_TRUE(pump_until([&] { return (now = managed()).focused_pid == 0; }, 20s))
      << "focused " << now.focused_name;
  EXPECT_EQ(now.names, tiled.names);
  EXPECT_EQ(now.rects, tiled.rects);

  // Closed from its page: the window the user typed into has it again.
  run_pumped(engine->close_response_popup());
  ASSERT_TRUE(pump_until([&] { return !shell_->has_window("response-popup"); }, 10s));
  EXPECT_TRUE(pump_until([&] { return managed().focused_pid == target_->pid(); }, 10s))
      << "focused " << managed().focused_name;
}

}  // namespace
