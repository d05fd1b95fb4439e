// What the screen shows where the status bubble is, over a desktop of a
// known colour, with a real X compositing manager and without one. With a
// compositor the corners around the pill show the desktop and the pill is
// drawn over it; without one nothing can show through the window, so the
// page draws itself opaque in the pill's colour, never as a black box. The
// page's class and the screen follow a compositor that stops or starts
// while the bubble shows, also when the page loads again (as it does after
// its web process ended). While listening, the bars and the ring are drawn
// by the shell over the page, as the program wires it, and go with the
// listening; in no frame while the pill comes in around a session that
// listens at once, nor as the listening ends, does the indicator stand out
// of the pill. Shown again after a rest, it is drawn as well, and with the
// program's WebKit environment no web process paints on a GPU thread.
//
// Runs under the desktop harness with --openbox --compositor: the test
// stops the harness's compositor and starts its own as each case needs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/context.hpp"
#include "app/setup.hpp"
#include "core/json.hpp"
#include "page_errors.hpp"
#include "page_screenshot.hpp"
#include "shell/shell.hpp"
#include "shell_pump.hpp"
#include "test_support.hpp"

namespace {

using namespace quorl;
using quorl::test::pump_until;
using quorl::test::toplevel;
using quorl::test::wait_for_page;

using Rgb = std::array<int, 3>;

// The desktop behind the bubble, a colour neither the pill nor black.
constexpr Rgb kDesktop{32, 160, 96};
// The pill's colour (bubble.css), and how much of it covers what lies behind.
constexpr Rgb kPill{12, 12, 16};
constexpr double kPillCover = 0.92;
// The bars' blue (bubble.css).
constexpr Rgb kBars{59, 130, 246};

bool near(const Rgb& a, const Rgb& b, int by) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::abs(a[i] - b[i]) > by) return false;
  }
  return true;
}

std::string text(const Rgb& c) {
  return fmt::format("({},{},{})", c[0], c[1], c[2]);
}

GdkScreen* screen() {
  return gdk_screen_get_default();
}

// The desktop's background: a pixmap of one colour on the root window, named
// in _XROOTPMAP_ID, where compositing managers read the desktop they paint
// behind the windows. The pixmap lives as long as this connection, which
// stays open for the test's run.
bool paint_the_desktop() {
  static xcb_connection_t* const x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x) != 0) return false;
  xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
  const xcb_pixmap_t tile = xcb_generate_id(x);
  xcb_create_pixmap(x, root->root_depth, tile, root->root, 1, 1);
  const xcb_gcontext_t gc = xcb_generate_id(x);
  const uint32_t colour =
      static_cast<uint32_t>((kDesktop[0] << 16) | (kDesktop[1] << 8) | kDesktop[2]);
  xcb_create_gc(x, gc, tile, XCB_GC_FOREGROUND, &colour);
  const xcb_rectangle_t all{0, 0, 1, 1};
  xcb_poly_fill_rectangle(x, tile, gc, 1, &all);
  xcb_free_gc(x, gc);
  xcb_change_window_attributes(x, root->root, XCB_CW_BACK_PIXMAP, &tile);
  const char name[] = "_XROOTPMAP_ID";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, sizeof name - 1, name), nullptr);
  if (atom == nullptr) return false;
  xcb_change_property(x, XCB_PROP_MODE_REPLACE, root->root, atom->atom, XCB_ATOM_PIXMAP, 32, 1,
                      &tile);
  free(atom);
  xcb_clear_area(x, 0, root->root, 0, 0, 0, 0);
  // A round trip: all of it is done when the answer comes.
  free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
  return xcb_connection_has_error(x) == 0;
}

// The desktop's compositing manager: the harness's at first, then the ones
// the test starts (its children, ended by the test).
class Compositor {
 public:
  static void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (own_) ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    own_ = false;
  }

  static bool start() {
    if (pid_ > 0) return true;
    const char* command = std::getenv("QUORL_COMPOSITOR");
    if (command == nullptr) return false;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(command, nullptr, &argv, nullptr)) return false;
    GPid pid = 0;
    const gboolean spawned =
        g_spawn_async(nullptr, argv, nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                      nullptr, nullptr, &pid, nullptr);
    g_strfreev(argv);
    if (!spawned) return false;
    pid_ = pid;
    own_ = true;
    return true;
  }

  // The harness's, whose process the environment names.
  static void adopt() {
    const char* pid = std::getenv("QUORL_COMPOSITOR_PID");
    pid_ = pid != nullptr ? std::atoi(pid) : 0;
    own_ = false;
  }

  static int own_pid() { return own_ ? pid_ : 0; }

 private:
  static inline int pid_ = 0;
  static inline bool own_ = false;
};

// Brings the desktop to compositing or not, and waits until the program's
// side of the display (GDK, which tells the shell) sees it so.
bool compositing(bool on) {
  if (on) {
    if (!Compositor::start()) return false;
  } else {
    Compositor::stop();
  }
  return pump_until([on] { return static_cast<bool>(gdk_screen_is_composited(screen())) == on; });
}

enum class Step {
  StopCompositor,
  StartCompositor,
  LoadAgain,
  PillWidensAndNarrows,
  Listening,
  IndicatorInsideThePill,
  ShownAgain
};

struct Case {
  const char* name;
  bool composited;  // at the bubble's making
  std::vector<Step> steps;
};

const Case kCases[] = {
    {"Composited",
     true,
     {Step::PillWidensAndNarrows, Step::Listening, Step::IndicatorInsideThePill, Step::ShownAgain}},
    {"NotComposited", false, {Step::PillWidensAndNarrows, Step::Listening, Step::ShownAgain}},
    {"CompositorStopsAndStartsAgain",
     true,
     {Step::StopCompositor, Step::LoadAgain, Step::StartCompositor, Step::PillWidensAndNarrows,
      Step::LoadAgain, Step::Listening}},
    {"CompositorStartsAndStopsAgain",
     false,
     {Step::StartCompositor, Step::PillWidensAndNarrows, Step::LoadAgain, Step::StopCompositor,
      Step::LoadAgain}},
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// A transcript that widens the pill to its widest.
constexpr const char* kLongTranscript = "A transcript long enough to widen the pill to its widest";

// What shows where the bubble is: its four corners, a point of the pill (in
// its top padding, away from its text and its border), a point near the
// window's left end that only the widest pill covers, how many pixels of the
// window's area are black, how wide the page lays the pill out and whether
// the page holds "quorl-opaque".
struct Seen {
  std::array<Rgb, 4> corners{};
  Rgb pill{};
  Rgb aside{};
  int black = 0;
  int pill_width = 0;
  std::string opaque_class;

  std::string describe() const {
    return fmt::format(
        "corners {} {} {} {}, pill {}, aside {}, {} black pixels, pill {} px wide, quorl-opaque {}",
        text(corners[0]), text(corners[1]), text(corners[2]), text(corners[3]), text(pill),
        text(aside), black, pill_width, opaque_class);
  }

  // The pill over the desktop, as a compositor lays it.
  static Rgb blended() {
    Rgb out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<int>(kPill[i] * kPillCover + kDesktop[i] * (1 - kPillCover) + 0.5);
    }
    return out;
  }

  bool composited_look(bool wide) const {
    const bool widest = pill_width > 300;
    return std::ranges::all_of(corners, [](const Rgb& c) { return c == kDesktop; }) &&
           near(pill, blended(), 3) && widest == wide &&
           (wide ? near(aside, blended(), 3) : aside == kDesktop) && black == 0 &&
           opaque_class == "false";
  }

  bool opaque_look() const {
    return std::ranges::all_of(corners, [](const Rgb& c) { return c == kPill; }) && pill == kPill &&
           aside == kPill && black == 0 && opaque_class == "true";
  }
};

// Blue above the rest: the bars, the ring's fading blue over the pill, the
// pill's border while listening; not the pill, its text or the desktop.
// The names of the threads of the test's child processes (WebKit's).
std::vector<std::string> web_threads() {
  std::vector<std::string> names;
  for (const int pid : test::child_pids(getpid())) {
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      names.push_back(test::read_file(task.path() / "comm"));
    }
  }
  return names;
}

bool bluish(const Rgb& c) {
  return c[2] > c[0] + 20 && c[2] > c[1] + 20;
}

// What shows where the bubble's indicator is: the pixels of the bars' blue
// in the bars' area, column by column; how many pixels right of the bars
// within the ring's widest reach are bluish (the ring: left of the bars
// the pill's rounded end and its border come within that reach); and how
// many of the whole reach are.
struct IndicatorSeen {
  std::string columns;
  int bars = 0;
  int ring = 0;
  int bluish = 0;
};

// The indicator's blue over the desktop, however faint: bluer than the
// desktop, where the pill over it, the grey dot and the white text all
// make it less blue against its red.
bool bluer_than_the_desktop(const Rgb& c) {
  return c[2] > kDesktop[2] + 4 && c[2] - c[0] > kDesktop[2] - kDesktop[0] + 4;
}

// How many pixels of a frame of the bubble's window show the indicator's
// blue outside the pill, where the indicator at its left end could reach,
// and the first of them. The pill is centred in its window: a row's left
// edge mirrors its right one, where only its text and its border are
// drawn.
struct Outside {
  int pixels = 0;
  int x = -1;
  int y = -1;
};

// A step's words as a file's name.
std::string file_name(std::string words) {
  std::ranges::replace(words, ' ', '-');
  return words;
}

// A pixel of a screenshot.
Rgb pixel(GdkPixbuf* shot, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                    x * gdk_pixbuf_get_n_channels(shot);
  return Rgb{p[0], p[1], p[2]};
}

Outside outside_the_pill(GdkPixbuf* shot) {
  const int width = gdk_pixbuf_get_width(shot);
  const int height = gdk_pixbuf_get_height(shot);
  const auto at = [&](int x, int y) { return pixel(shot, x, y); };
  Outside out;
  for (int y = 0; y < height; ++y) {
    int right = -1;
    for (int x = width - 1; x >= 0 && right < 0; --x) {
      if (!near(at(x, y), kDesktop, 2)) right = x;
    }
    const int left = right < 0 ? width : width - 1 - right;
    for (int x = 0; x < std::min(left - 1, width / 2); ++x) {
      if (!bluer_than_the_desktop(at(x, y))) continue;
      if (out.pixels++ == 0) {
        out.x = x;
        out.y = y;
      }
    }
  }
  return out;
}

class BubbleOnTheScreen : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // As main() sets it.
    shell::apply_webkit_environment();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_NE(std::getenv("QUORL_COMPOSITOR_PID"), nullptr)
        << "run under the desktop harness with --compositor";
    Compositor::adopt();
    ASSERT_TRUE(gdk_screen_is_composited(screen())) << "the harness's compositor runs";
    ASSERT_TRUE(paint_the_desktop());
  }
  static void TearDownTestSuite() { Compositor::stop(); }

  void SetUp() override {
    ASSERT_TRUE(compositing(GetParam().composited));
    data_ = std::make_unique<test::TempDir>();
    auto context = app::build_app_context();
    context.page_scripts.push_back({"test-errors", test::kPageErrorRecorder});
    shell::Builder builder;
    // The bubble's only commands are its microphone link's, not used here.
    builder.invoke_handler([](shell::Shell&, shell::Call&) { return false; })
        .data_dir(data_->path() / "data")
        .tray_library("libquorl-no-such-tray.so.9");
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    app::draw_bubble_listening(*shell_);
    ASSERT_TRUE(shell_->start());
    ASSERT_TRUE(wait_for_page(*shell_, "bubble"));
  }

  void TearDown() override {
    if (!shell_) return;
    EXPECT_EQ(js("return JSON.stringify(window.__pageErrors)"), "[]");
    shell_.reset();
    // WebKit's processes end; the compositor the test started runs on.
    EXPECT_TRUE(pump_until([] {
      auto children = test::child_pids(getpid());
      std::erase(children, Compositor::own_pid());
      return children.empty();
    }));
  }

  std::string js(const std::string& body) {
    std::string out = test::run_js(*shell_, "bubble", body);
    if (out.size() >= 2 && out.front() == '"') out = out.substr(1, out.size() - 2);
    return out;
  }

  // The bubble's window, once it is on the screen, and where.
  static GtkWindow* on_screen(int& x, int& y) {
    GtkWindow* window = toplevel("bubble");
    if (window == nullptr || gtk_widget_get_window(GTK_WIDGET(window)) == nullptr) return nullptr;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
    return window;
  }

  // Reads the screen (the root window, as the X server shows it) where the
  // bubble is.
  bool see(Seen& seen) {
    int x = 0;
    int y = 0;
    GtkWindow* window = on_screen(x, y);
    if (window == nullptr) return false;
    const int width = gtk_widget_get_allocated_width(GTK_WIDGET(window));
    const int height = gtk_widget_get_allocated_height(GTK_WIDGET(window));
    // The pill's top middle, in the window, and its width.
    const std::string at =
        js("const r = document.getElementById('bubble').getBoundingClientRect();"
           "return Math.round(r.left + r.width / 2) + ',' + (Math.round(r.top) + 4) + ',' +"
           " Math.round(r.width)");
    int pill_x = 0;
    int pill_y = 0;
    if (std::sscanf(at.c_str(), "%d,%d,%d", &pill_x, &pill_y, &seen.pill_width) != 3) return false;
    seen.opaque_class = js("return document.documentElement.classList.contains('quorl-opaque')");
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
    if (shot == nullptr) return false;
    const auto at_point = [&](int px, int py) { return pixel(shot, px, py); };
    seen.corners = {at_point(1, 1), at_point(width - 2, 1), at_point(1, height - 2),
                    at_point(width - 2, height - 2)};
    seen.pill = at_point(std::clamp(pill_x, 0, width - 1), std::clamp(pill_y, 0, height - 1));
    seen.aside = at_point(20, height / 2);
    seen.black = 0;
    for (int py = 0; py < height; ++py) {
      for (int px = 0; px < width; ++px) {
        if (near(at_point(px, py), Rgb{0, 0, 0}, 4)) ++seen.black;
      }
    }
    g_object_unref(shot);
    return true;
  }

  // Reads the screen where the bubble's indicator is.
  bool see_indicator(IndicatorSeen& seen) {
    int wx = 0;
    int wy = 0;
    if (on_screen(wx, wy) == nullptr) return false;
    const std::string at =
        js("const r = document.querySelector('.indicator').getBoundingClientRect();"
           "return Math.round(r.left) + ',' + Math.round(r.top) + ',' + Math.round(r.width)");
    int x = 0;
    int y = 0;
    int size = 0;
    if (std::sscanf(at.c_str(), "%d,%d,%d", &x, &y, &size) != 3 || size <= 0) return false;
    // The ring at its widest: 1.6 times the square, about its centre.
    const int reach = size * 4 / 5 + 2;
    const int cx = x + size / 2;
    const int cy = y + size / 2;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), wx + cx - reach,
                                                 wy + cy - reach, 2 * reach, 2 * reach);
    if (shot == nullptr) return false;
    seen = {};
    for (int px = 0; px < 2 * reach; ++px) {
      int column = 0;
      for (int py = 0; py < 2 * reach; ++py) {
        const Rgb c = pixel(shot, px, py);
        const int dx = px - reach;
        const int dy = py - reach;
        // The bars: 23 px wide and up to 18 px high about the centre.
        if (std::abs(dx) <= 12 && std::abs(dy) <= 9 && near(c, kBars, 6)) ++column;
        if (!bluish(c)) continue;
        ++seen.bluish;
        if (dx > 13 && dx * dx + dy * dy <= reach * reach) ++seen.ring;
      }
      seen.bars += column;
      if (std::abs(px - reach) <= 12) seen.columns += fmt::format("{} ", column);
    }
    g_object_unref(shot);
    return true;
  }

  // Reads the screen where the bubble is, frame after frame, until `done`
  // holds (asked between frames), and expects none of the indicator's blue
  // outside the pill in any of them.
  void expect_inside_the_pill(const std::string& when, const std::function<bool()>& done) {
    int frames = 0;
    int bad = 0;
    Outside first;
    const bool finished = pump_until([&] {
      int x = 0;
      int y = 0;
      GtkWindow* window = on_screen(x, y);
      if (window != nullptr) {
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(
            gdk_get_default_root_window(), x, y, gtk_widget_get_allocated_width(GTK_WIDGET(window)),
            gtk_widget_get_allocated_height(GTK_WIDGET(window)));
        if (shot != nullptr) {
          ++frames;
          const Outside seen = outside_the_pill(shot);
          if (seen.pixels > 0 && bad++ == 0) {
            first = seen;
            std::filesystem::create_directories(QUORL_TEST_ARTEFACTS);
            const auto file = std::filesystem::path(QUORL_TEST_ARTEFACTS) /
                              ("outside-" + file_name(when) + ".png");
            gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
          }
          g_object_unref(shot);
        }
      }
      return done();
    });
    EXPECT_TRUE(finished) << when << ": never came to its end";
    EXPECT_EQ(bad, 0) << when << ": in " << bad << " of " << frames << " frames the indicator is "
                      << "outside the pill, first " << first.pixels << " pixels from (" << first.x
                      << ", " << first.y << ")";
    EXPECT_GT(frames, 0) << when;
  }

  // The pill's classes, and whether a transition of it still runs.
  std::string pill() {
    return js(
        "const b = document.getElementById('bubble');"
        "return b.className + (b.getAnimations().length > 0 ? ' moving' : '')");
  }
  static bool has(const std::string& classes, const char* word) {
    return (" " + classes + " ").find(" " + std::string(word) + " ") != std::string::npos;
  }

  // Waits until the screen shows the bubble as the desktop's compositing
  // allows, its pill at its widest or not.
  void expect_look(const std::string& when, bool wide = false) {
    const bool composited = gdk_screen_is_composited(screen());
    Seen seen;
    EXPECT_TRUE(pump_until([&] {
      return see(seen) && (composited ? seen.composited_look(wide) : seen.opaque_look());
    })) << when
        << (composited ? ", composited: " : ", not composited: ") << seen.describe();
  }

  std::unique_ptr<test::TempDir> data_;
  std::unique_ptr<shell::Shell> shell_;
};

TEST_P(BubbleOnTheScreen, ShowsWhatTheDesktopsCompositingAllows) {
  shell_->show("bubble");
  ASSERT_TRUE(pump_until([this] { return shell_->is_visible("bubble") == true; }));
  expect_look("shown");
  for (const Step step : GetParam().steps) {
    switch (step) {
      case Step::StopCompositor:
        ASSERT_TRUE(compositing(false));
        expect_look("after the compositor stopped");
        break;
      case Step::StartCompositor:
        ASSERT_TRUE(compositing(true));
        expect_look("after a compositor started");
        break;
      case Step::PillWidensAndNarrows:
        shell_->emit("final-text", json::Ordered(kLongTranscript));
        expect_look("with a long transcript", true);
        shell_->emit("final-text", json::Ordered());
        expect_look("after the transcript went");
        break;
      case Step::Listening: {
        // Said again until the page, whose listeners come with its
        // scripts, takes it.
        std::string classes;
        IndicatorSeen seen;
        std::vector<std::string> beats;
        bool ring = false;
        EXPECT_TRUE(pump_until([&] {
          classes = js("return document.getElementById('bubble').className");
          if (classes.find("listening") == std::string::npos) {
            shell_->emit("state-changed", json::Ordered("listening"));
            return false;
          }
          if (classes.find("drawn-natively") == std::string::npos || !see_indicator(seen)) {
            return false;
          }
          // The bars drawn, and moving: steps of different heights.
          if (seen.bars > 0 && std::ranges::find(beats, seen.columns) == beats.end()) {
            beats.push_back(seen.columns);
          }
          ring = ring || seen.ring > 0;
          return beats.size() >= 3 && ring;
        })) << "classes "
            << classes << ", " << beats.size() << " steps of the bars seen, ring " << ring
            << ", last: bars " << seen.columns;
        // Not listening any more: the page's dot alone, and no blue of the
        // bars or the ring is left behind.
        shell_->emit("state-changed", json::Ordered("connecting"));
        EXPECT_TRUE(pump_until([&] {
          classes = js("return document.getElementById('bubble').className");
          return classes.find("listening") == std::string::npos && see_indicator(seen) &&
                 seen.bluish == 0;
        })) << "classes "
            << classes << ", bars " << seen.columns << " bluish " << seen.bluish;
        break;
      }
      case Step::IndicatorInsideThePill: {
        // The pill at rest out of sight, then called in by a session that
        // listens at once: it grows and fades in around the indicator, which
        // the shell then draws a whole turn of its ring (eight beats).
        shell_->emit("state-changed", json::Ordered("idle"));
        ASSERT_TRUE(pump_until([&] {
          const auto now = pill();
          return has(now, "hidden") && !has(now, "moving");
        })) << pill();
        shell_->emit("hotkey-pressed", json::Ordered());
        shell_->emit("state-changed", json::Ordered("connecting"));
        shell_->emit("state-changed", json::Ordered("listening"));
        std::vector<std::string> beats;
        expect_inside_the_pill("coming in", [&] {
          const auto now = pill();
          IndicatorSeen seen;
          if (has(now, "drawn-natively") && !has(now, "moving") && see_indicator(seen)) {
            const std::string frame = seen.columns + std::to_string(seen.ring);
            if (std::ranges::find(beats, frame) == beats.end()) beats.push_back(frame);
          }
          return beats.size() >= 9;
        });
        // Each way the listening ends while the pill is on screen: it goes,
        // it waits for the text, it shows an error in its own shape.
        const std::vector<std::pair<const char*, std::function<void()>>> endings = {
            {"going", [&] { shell_->emit("state-changed", json::Ordered("idle")); }},
            {"processing", [&] { shell_->emit("state-changed", json::Ordered("processing")); }},
            {"an error",
             [&] { shell_->emit("gateway-error", json::Ordered("Connection refused")); }},
        };
        for (const auto& [ending, end] : endings) {
          shell_->emit("state-changed", json::Ordered("connecting"));
          shell_->emit("state-changed", json::Ordered("listening"));
          ASSERT_TRUE(pump_until([&] {
            const auto now = pill();
            return has(now, "drawn-natively") && !has(now, "moving");
          })) << ending
              << ": " << pill();
          end();
          expect_inside_the_pill(ending, [&] {
            const auto now = pill();
            return !has(now, "listening") && !has(now, "moving");
          });
        }
        shell_->emit("state-changed", json::Ordered("idle"));
        break;
      }
      case Step::ShownAgain: {
        shell_->hide("bubble");
        ASSERT_TRUE(pump_until([this] { return shell_->is_visible("bubble") == false; }));
        shell_->show("bubble");
        ASSERT_TRUE(pump_until([this] { return shell_->is_visible("bubble") == true; }));
        expect_look("shown again");
        // Such a thread compiled Skia's shaders again at each show, on
        // Mesa's software rasteriser a quarter of a second of a core.
        const auto threads = web_threads();
        EXPECT_FALSE(threads.empty());
        for (const auto& name : threads) {
          EXPECT_EQ(name.find("SkiaGPUWorker"), std::string::npos) << name;
        }
        break;
      }
      case Step::LoadAgain: {
        // The document that goes is marked, so that only the new one is read.
        ASSERT_EQ(js("window.__quorlTestOld = true; return true"), "true");
        auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(toplevel("bubble"))));
        webkit_web_view_reload(view);
        ASSERT_TRUE(pump_until([this] {
          return js("return window.__quorlTestOld === undefined && document.readyState === "
                    "'complete' && typeof appShell === 'object'") == "true";
        }));
        expect_look("after the page loaded again");
        break;
      }
    }
  }
  shell_->hide("bubble");
}

INSTANTIATE_TEST_SUITE_P(Desktops, BubbleOnTheScreen, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& c) {
                           return std::string(c.param.name);
                         });

}  // namespace
