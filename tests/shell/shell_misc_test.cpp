// Pieces of the shell that need no display: the answer envelope and its
// responder, and the choice of GDK backend.
#include <gtest/gtest.h>

#include "shell/invoke.hpp"
#include "shell/shell.hpp"

namespace {

using quorl::shell::Responder;

// The first answer wins. The later resolve adds nothing, so exactly one envelope arrives, the
// rejection with ok false and the error text, and answered() is already true inside the scope.
TEST(Responder, AnswersOnceWithAnEnvelope) {
  std::vector<std::string> seen;
  {
    Responder r("get_location", [&](std::string e) { seen.push_back(std::move(e)); });
    r.reject("Location services not available on this platform");
    r.resolve(quorl::json::Ordered(true));
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], R"({"ok":false,"error":"Location services not available on this platform"})");

  seen.clear();
  {
    Responder r("x_command", [&](std::string e) { seen.push_back(std::move(e)); });
    // The value keeps insertion order: "b" is written before "a". The string shows that quotes and
    // newlines are escaped inside the envelope's value.
    quorl::json::Ordered value = quorl::json::Ordered::object();
    value["b"] = 1;
    value["a"] = "\"quoted\"\n";
    r.resolve(value);
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], R"({"ok":true,"value":{"b":1,"a":"\"quoted\"\n"}})");
}

// A Responder that is never answered sends a rejection naming its command. It is moved once by
// construction and once by assignment into a default-constructed one, yet only one envelope
// arrives: the empty and moved-from holders send nothing.
TEST(Responder, ADroppedCallIsRejectedRatherThanLeftHanging) {
  std::vector<std::string> seen;
  {
    Responder r("slow_command", [&](std::string e) { seen.push_back(std::move(e)); });
    Responder moved = std::move(r);
    Responder assigned;
    assigned = std::move(moved);
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], R"({"ok":false,"error":"Command slow_command ended without an answer"})");
}

// Trace of the table: on Wayland with GDK_BACKEND unset and DISPLAY ":0", no layer shell gives
// "x11" and layer shell gives "wayland". Any set GDK_BACKEND, even empty, gives nothing. A missing
// or empty DISPLAY without layer shell gives nothing, and so does any non-Wayland session.
TEST(GdkBackend, WaylandWhereLayerShellIsOfferedElseX11WithXWaylandAndNoUserChoice) {
  using quorl::shell::preferred_gdk_backend;
  struct Case {
    bool wayland;
    std::optional<std::string> gdk_backend;
    std::optional<std::string> display;
    bool layer_shell;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {true, std::nullopt, ":0", false, "x11"},
      {true, std::nullopt, ":0", true, "wayland"},  // sway, KDE Plasma
      {true, std::nullopt, std::nullopt, true, "wayland"},
      {true, "wayland", ":0", false, std::nullopt},  // the user's choice stands
      {true, "x11", ":0", true, std::nullopt},
      {true, "", ":0", false, std::nullopt},
      {true, std::nullopt, std::nullopt, false, std::nullopt},  // no XWayland
      {true, std::nullopt, "", false, std::nullopt},
      {false, std::nullopt, ":0", false, std::nullopt},
      {false, std::nullopt, ":0", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The streamed inputs identify the failing case, since the loop carries no index.
    EXPECT_EQ(preferred_gdk_backend(c.wayland, c.gdk_backend, c.display, c.layer_shell), c.expected)
        << c.wayland << " " << c.gdk_backend.value_or("-") << " " << c.display.value_or("-") << " "
        << c.layer_shell;
  }
}

}  // namespace
