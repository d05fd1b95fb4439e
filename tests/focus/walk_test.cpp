// The focus walk against fake accessibility desktops on private buses.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <limits>

#include "fake_atspi.hpp"
#include "focus/atspi_walk.hpp"
#include "focus/focus.hpp"
#include "test_support.hpp"

namespace quorl::focus {
namespace {

using namespace std::chrono_literals;
using test::fake_chain_app;
using test::fake_focused_app;
using test::fake_unfocused_app;
using test::FakeApp;
using test::FakeAtspi;
using test::FakeBehaviour;
using test::FakeDesktopSpec;
using test::kAtspiRootPath;

// A fake desktop that the walk sees as the session's.
struct Desktop {
  // fake is declared before bus, so it is built first and its session address exists when bus is
  // set; members are destroyed in reverse order, so the environment is restored before the fake
  // bus goes away.
  explicit Desktop(FakeDesktopSpec spec)
      : fake(std::move(spec)), bus("DBUS_SESSION_BUS_ADDRESS", fake.session_address()) {}
  FakeAtspi fake;
  test::ScopedEnv bus;
  // No window system: unless a test names the focus owner, every
  // application on the fake bus counts.
  test::ScopedEnv no_display{"DISPLAY", std::nullopt};

  // How many calls each application received.
  std::size_t calls_to(int app) const {
    // Each recorded call begins with the application's index and a space, as in "0 GetChildren
    // ..."; the trailing space keeps "1 " from also matching "10 ".
    const auto prefix = std::to_string(app) + " ";
    const auto all = fake.calls();
    // rfind with position 0 is a starts-with test.
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
};

// Only the application list is set; address, registry and every other field keep their defaults.
FakeDesktopSpec apps(std::vector<FakeApp> list) {
  FakeDesktopSpec spec;
  spec.apps = std::move(list);
  return spec;
}

struct WalkCase {
  const char* name;
  FakeDesktopSpec spec;
  std::optional<std::string> role;
};

// /chain/1 becomes a focused "panel" while the element fake_chain_app gave the role "entry" stays
// focused; the case expects "entry", so the walk looks past a focused element to a focused child.
FakeApp focused_parent_with_focused_child() {
  FakeApp app = fake_chain_app(2, "entry");
  app.nodes["/chain/1"].focused = true;
  app.nodes["/chain/1"].role = "panel";
  return app;
}

// /bad comes before /good and its state query fails, so although it is focused and has an editable
// role, the walk must skip it and still reach /good.
FakeApp failing_first_child() {
  FakeApp app;
  app.nodes[kAtspiRootPath].children = {"/bad", "/good"};
  app.nodes["/bad"].behaviour = FakeBehaviour::StateFails;
  app.nodes["/bad"].focused = true;
  app.nodes["/bad"].role = "password text";
  app.nodes["/good"].role = "entry";
  app.nodes["/good"].focused = true;
  return app;
}

FakeApp with_behaviour(FakeApp app, const std::string& path, FakeBehaviour behaviour) {
  app.nodes[path].behaviour = behaviour;
  return app;
}

FakeApp children_named_elsewhere() {
  // The references carry some other bus name; the walk keeps asking the
  // application it started from, which does hold the object.
  FakeApp app = fake_focused_app("entry");
  // The walk is expected to ignore this name and keep querying the application it started from.
  app.nodes[kAtspiRootPath].child_bus = "org.quorl.Elsewhere";
  return app;
}

FakeApp empty_state_words() {
  FakeApp app = fake_focused_app("entry");
  // The focused element gets no state words at all; the case expects no role.
  app.nodes["/chain/1"].state = std::vector<std::uint32_t>{};
  return app;
}

FakeApp focus_bit_in_second_word_only() {
  FakeApp app = fake_focused_app("entry");
  // The first word is zero and bit 12 is set only in the second word; the case expects no role,
  // because only the first word is read.
  app.nodes["/chain/1"].state = std::vector<std::uint32_t>{0u, 1u << 12};
  return app;
}

TEST(FocusWalk, FindsTheFocusedRoleAcrossTheDesktop) {
  // The order of applications in each spec matters: a field ends the walk, containers give way to
  // later fields, and among containers only the first is kept. Ten levels is the deepest found;
  // eleven gives nothing.
  const WalkCase cases[] = {
      {"one app, focused entry", apps({fake_focused_app("entry")}), "entry"},
      {"the focused app is the second", apps({fake_unfocused_app(), fake_focused_app("text")}),
       "text"},
      {"a container first, a field later",
       apps({fake_focused_app("frame"), fake_focused_app("entry")}), "entry"},
      {"containers only: the first wins",
       apps({fake_focused_app("frame"), fake_focused_app("Window")}), "frame"},
      {"container role in capitals", apps({fake_focused_app("Frame")}), "Frame"},
      {"role name keeps its case", apps({fake_focused_app("Terminal")}), "Terminal"},
      {"ten levels below the root", apps({fake_chain_app(10, "entry")}), "entry"},
      {"eleven levels below the root", apps({fake_chain_app(11, "entry")}), std::nullopt},
      {"a focused child wins over its focused parent", apps({focused_parent_with_focused_child()}),
       "entry"},
      {"a failing child is skipped", apps({failing_first_child()}), "entry"},
      {"an app that refuses its children is skipped",
       apps(
           {with_behaviour(fake_focused_app("entry"), kAtspiRootPath, FakeBehaviour::ChildrenFails),
            fake_focused_app("text")}),
       "text"},
      {"an app answering the wrong types is skipped",
       apps({with_behaviour(fake_focused_app("entry"), "/chain/1", FakeBehaviour::WrongReply),
             fake_focused_app("paragraph")}),
       "paragraph"},
      {"a role that cannot be read counts as nothing found",
       apps({with_behaviour(fake_focused_app("entry"), "/chain/1", FakeBehaviour::RoleFails)}),
       std::nullopt},
      {"child references naming another bus", apps({children_named_elsewhere()}), "entry"},
      {"an empty state set is not focused", apps({empty_state_words()}), std::nullopt},
      {"only the first state word counts", apps({focus_bit_in_second_word_only()}), std::nullopt},
      {"nothing focused anywhere", apps({fake_unfocused_app(), fake_unfocused_app()}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Desktop for each case gives a new fake bus and resets DBUS_SESSION_BUS_ADDRESS and
    // DISPLAY.
    Desktop desktop(c.spec);
    EXPECT_EQ(linux::detect_focused_role_linux(), c.role);
  }
}

// An application whose window (active or not) holds a focused element.
FakeApp windowed_app(const std::string& role, bool active) {
  // The root is an "application" holding one "frame" window, which holds the focused element.
  FakeApp app;
  app.nodes[kAtspiRootPath].role = "application";
  app.nodes[kAtspiRootPath].children = {"/window"};
  app.nodes["/window"].role = "frame";
  app.nodes["/window"].children = {"/window/focused"};
  // The frame's first state word has 1u << 1 only when the window is active; the owner cases
  // choose between applications by this bit.
  app.nodes["/window"].state = std::vector<std::uint32_t>{active ? 1u << 1 : 0u, 0u};
  app.nodes["/window/focused"].role = role;
  app.nodes["/window/focused"].focused = true;
  return app;
}

// Only the application behind the focused window counts: another one that
// still reports an element focused (as an office suite did, with a page
// tab) decides nothing. Every fake application is served by this process.
TEST(FocusWalk, OnlyTheFocusedWindowsApplicationCounts) {
  // Every fake application is served by this process, so an owner with this pid matches all of
  // them.
  const pid_t us = getpid();
  // No process on this machine has this number.
  const pid_t stranger = std::numeric_limits<pid_t>::max();
  struct Case {
    const char* name;
    std::optional<linux::FocusOwner> owner;
    std::vector<FakeApp> apps;
    std::optional<std::string> role;
  };
  // With an unknown owner, or one whose pid is ours, every application counts and the first one's
  // "page tab" wins. With a stranger's pid, or no pid, only the application with an active window
  // counts, and nothing is found when no window is active.
  const Case cases[] = {
      {"unknown owner: every application counts",
       linux::FocusOwner{},
       {windowed_app("page tab", false), windowed_app("entry", true)},
       "page tab"},
      {"the owner's process serves them all",
       linux::FocusOwner{true, us},
       {windowed_app("page tab", false), windowed_app("entry", true)},
       "page tab"},
      {"another process's window: the one whose window is active",
       linux::FocusOwner{true, stranger},
       {windowed_app("page tab", false), windowed_app("entry", true)},
       "entry"},
      {"a window naming no process: the one whose window is active",
       linux::FocusOwner{true, std::nullopt},
       {windowed_app("page tab", false), windowed_app("entry", true)},
       "entry"},
      {"another process's window, no application active: nothing",
       linux::FocusOwner{true, stranger},
       {windowed_app("page tab", false), windowed_app("push button", false)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop(apps(c.apps));
    // The other limits keep their defaults; only owner changes.
    linux::WalkLimits limits;
    limits.owner = c.owner;
    EXPECT_EQ(linux::detect_focused_role_linux(limits), c.role);
    // The element kept for typing is chosen the same way.
    const auto kept = linux::FocusedText::find(limits);
    // Maps the element to its role, or to nullopt, so it compares directly with the expected role.
    EXPECT_EQ(kept ? std::optional(kept->role()) : std::nullopt, c.role);
  }
}

// The element's states come with it: an editable, focused element is a
// text field whatever its role is called.
TEST(FocusWalk, TheFocusedElementsStatesDecideWithItsRole) {
  FakeApp app = fake_focused_app("panel");
  // Both bits are in the first word; the second word is zero.
  app.nodes["/chain/1"].state = std::vector<std::uint32_t>{kEditableState | kFocusedState, 0u};
  Desktop desktop(apps({app}));
  const auto element = linux::detect_focused_element_linux();
  ASSERT_TRUE(element);
  EXPECT_EQ(element->role, "panel");
  // states carries the element's first state word as the walk read it.
  EXPECT_EQ(element->states, kEditableState | kFocusedState);
  // Editable and focused together make the result editable even though "panel" is not an editable
  // role.
  EXPECT_EQ(check_focus(), (FocusCheck{true, "panel"}));
}

TEST(FocusWalk, EmptyRegistryEndsAtOnceWithoutASummary) {
  // With no applications the walk logs the count of 0 and returns before any search summary.
  Desktop desktop(apps({}));
  test::LogCapture log;
  EXPECT_EQ(linux::detect_focused_role_linux(), std::nullopt);
  EXPECT_TRUE(log.contains("AT-SPI2: registry reports 0 apps"));
  for (const auto& m : log.messages())
    EXPECT_EQ(m.find("no focused element found"), std::string::npos) << m;
}

TEST(FocusWalk, StopsAtTheFirstFieldAndLogsItsSteps) {
  // "frame" is passed over as a container and "entry" ends the walk, so the third application,
  // index 2, is never queried.
  Desktop desktop(
      apps({fake_focused_app("frame"), fake_focused_app("entry"), fake_focused_app("text")}));
  test::LogCapture log;
  EXPECT_EQ(linux::detect_focused_role_linux(), "entry");
  const auto names = desktop.fake.app_names();
  EXPECT_TRUE(log.contains("AT-SPI2: registry reports 3 apps"));
  EXPECT_TRUE(log.contains("AT-SPI2: skipping container role 'frame' in '" + names[0] +
                           "', checking more apps"));
  EXPECT_TRUE(log.contains("AT-SPI2: focused element at /chain/1 role='entry'"));
  EXPECT_TRUE(log.contains("AT-SPI2: found focused role 'entry' in '" + names[1] + "'"));
  // The application after the one holding the field is never asked.
  EXPECT_EQ(desktop.calls_to(2), 0u);
  // The first captured line shows the level and the logging target that carry these messages.
  EXPECT_NE(log.lines().front().find(" DEBUG quorl::focus::linux] AT-SPI2: "), std::string::npos);
}

TEST(FocusWalk, FallbackAndNothingFoundAreLogged) {
  {
    // Both roles are containers, so the first one found, "frame", is returned as the fallback.
    Desktop desktop(apps({fake_focused_app("frame"), fake_focused_app("application")}));
    test::LogCapture log;
    EXPECT_EQ(linux::detect_focused_role_linux(), "frame");
    EXPECT_TRUE(log.contains("AT-SPI2: returning fallback container role 'frame'"));
  }
  {
    Desktop desktop(apps({fake_unfocused_app(), fake_unfocused_app()}));
    test::LogCapture log;
    EXPECT_EQ(linux::detect_focused_role_linux(), std::nullopt);
    EXPECT_TRUE(log.contains("AT-SPI2: no focused element found across 2 apps"));
  }
}

TEST(FocusWalk, AnAppThatRefusesItsChildrenIsTracedAndSkipped) {
  Desktop desktop(apps(
      {with_behaviour(fake_focused_app("entry"), kAtspiRootPath, FakeBehaviour::ChildrenFails)}));
  test::LogCapture log;
  EXPECT_EQ(linux::detect_focused_role_linux(), std::nullopt);
  // The refusal is logged under the application's bus name, followed by its error text.
  const std::string expected = "AT-SPI2: error querying '" + desktop.fake.app_names()[0] + "': ";
  bool traced = false;
  for (const auto& line : log.lines()) {
    // Each matching TRACE line overwrites the verdict, so the last one must carry the refusal
    // text.
    if (line.find(expected) != std::string::npos && line.find("TRACE") != std::string::npos) {
      traced = line.find("children refused") != std::string::npos;
    }
  }
  EXPECT_TRUE(traced);
}

TEST(FocusWalk, WalkUsesTheFixedRootPathNotTheRegistryReference) {
  // The registry names another path for the application, where it has no
  // object: the walk asks the fixed root path all the same.
  FakeDesktopSpec spec = apps({fake_focused_app("entry")});
  // The registry hands out this path, but the application holds no object there.
  spec.registry_app_path = "/org/quorl/not/the/root";
  Desktop desktop(spec);
  EXPECT_EQ(linux::detect_focused_role_linux(), "entry");
  const auto calls = desktop.fake.calls();
  const auto first = std::find_if(calls.begin(), calls.end(),
                                  [](const std::string& c) { return c.rfind("0 ", 0) == 0; });
  ASSERT_NE(first, calls.end());
  // Application 0 is asked first for the children of the fixed root path, not of the path the
  // registry named.
  EXPECT_EQ(*first, std::string("0 GetChildren ") + kAtspiRootPath);
}

struct SetupFailure {
  const char* name;
  test::FakeAddress address;
  bool registry;
  const char* log_prefix;
};

TEST(FocusWalk, FailuresBeforeTheAppListMakeTheDetectionAbsent) {
  // Each case fails before any application is reached, so the role is absent, check_focus()
  // returns a default FocusCheck, and the log names the step that failed.
  const SetupFailure cases[] = {
      {"GetAddress answers an error", test::FakeAddress::Error, true,
       "AT-SPI2: GetAddress call failed: "},
      {"nobody serves the accessibility bus", test::FakeAddress::Missing, true,
       "AT-SPI2: GetAddress call failed: "},
      {"the address is not a string", test::FakeAddress::NotAString, true,
       "AT-SPI2: failed to deserialize address: "},
      {"the address cannot be parsed", test::FakeAddress::Unparseable, true,
       "AT-SPI2: address parse failed: "},
      {"nobody listens at the address", test::FakeAddress::NobodyListens, true,
       "AT-SPI2: a11y bus connection failed: "},
      {"no registry on the bus", test::FakeAddress::Bus, false,
       "AT-SPI2: focus tree walk failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktopSpec spec = apps({fake_focused_app("entry")});
    spec.address = c.address;
    spec.registry = c.registry;
    Desktop desktop(spec);
    test::LogCapture log;
    EXPECT_EQ(linux::detect_focused_role_linux(), std::nullopt);
    EXPECT_EQ(check_focus(), FocusCheck{});
    bool logged = false;
    // Only the start of each message is compared; the rest is the library's error text.
    for (const auto& m : log.messages()) logged = logged || m.rfind(c.log_prefix, 0) == 0;
    EXPECT_TRUE(logged) << c.log_prefix;
  }
}

TEST(FocusWalk, NoSessionBus) {
  // No bus can listen at this path, so connecting to the session bus fails at the first step.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorl-session-bus");
  test::LogCapture log;
  EXPECT_EQ(linux::detect_focused_role_linux(), std::nullopt);
  bool logged = false;
  for (const auto& m : log.messages()) {
    logged = logged || m.rfind("AT-SPI2: session bus connection failed: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

// Peers that never answer: each call gives up after its bound, and the whole
// walk after its own, however many silent objects it meets.
TEST(FocusWalk, SilentPeersAreBounded) {
  // 300 ms bounds each call and 1500 ms bounds the whole walk, as the case below works out.
  const linux::WalkLimits limits{300ms, 1500ms};
  {
    SCOPED_TRACE("silent accessibility bus service");
    FakeDesktopSpec spec = apps({fake_focused_app("entry")});
    spec.address = test::FakeAddress::NeverAnswers;
    Desktop desktop(spec);
    test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(linux::detect_focused_role_linux(limits), std::nullopt);
    // 10 s is far above both bounds and still catches a walk that waits without limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    bool logged = false;
    for (const auto& m : log.messages())
      logged = logged || m.rfind("AT-SPI2: GetAddress call failed: ", 0) == 0;
    EXPECT_TRUE(logged);
  }
  {
    SCOPED_TRACE("a silent application before the focused one");
    Desktop desktop(apps(
        {with_behaviour(fake_focused_app("entry"), kAtspiRootPath, FakeBehaviour::NeverAnswers),
         fake_focused_app("text")}));
    // The silent root costs one call's bound; the walk then moves on to the next application.
    EXPECT_EQ(linux::detect_focused_role_linux(limits), "text");
  }
  {
    SCOPED_TRACE("many silent objects: the walk's bound ends it");
    FakeApp app;
    for (int i = 0; i < 20; ++i) {
      const std::string path = "/silent/" + std::to_string(i);
      app.nodes[kAtspiRootPath].children.push_back(path);
      app.nodes[path].behaviour = FakeBehaviour::NeverAnswers;
    }
    Desktop desktop(apps({app, fake_focused_app("entry")}));
    const auto start = std::chrono::steady_clock::now();
    // 20 silent calls of 300 ms each would take 6 s; the walk stops at its
    // 1.5 s bound, before it reaches the second application.
    EXPECT_EQ(linux::detect_focused_role_linux(limits), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // No call reached the second application, so the walk stopped on its overall bound.
    EXPECT_EQ(desktop.calls_to(1), 0u);
  }
}

FakeApp with_text(FakeApp app, const std::string& path, test::FakeText text) {
  app.nodes[path].text = std::move(text);
  return app;
}

struct SelectionCase {
  const char* name;
  FakeDesktopSpec spec;
  Result<std::string> expected;  // an error: only its beginning is compared
};

// The focused element's own selection, in character offsets; nothing from
// any other element.
TEST(FocusedSelection, ReadsTheFocusedElementsSelectedText) {
  const std::string text = "Grüße, 世界! and more";
  // Offsets count characters: {0, 10} covers "Grüße, 世界!", ten characters but more bytes. {11, 15}
  // is "and ", and several ranges are joined by newlines. {4, 4} is empty. The third field of
  // FakeText makes reading the selection fail.
  const SelectionCase cases[] = {
      {"one selection, offsets in characters",
       apps({with_text(fake_focused_app("text"), "/chain/1", {text, {{0, 10}}})}),
       Result<std::string>("Grüße, 世界!")},
      {"several selections, in order",
       apps({with_text(fake_focused_app("document text"), "/chain/1", {text, {{0, 5}, {11, 15}}})}),
       Result<std::string>("Grüße\nand ")},
      {"nothing selected", apps({with_text(fake_focused_app("text"), "/chain/1", {text, {}})}),
       Result<std::string>("")},
      {"an empty range counts as nothing",
       apps({with_text(fake_focused_app("text"), "/chain/1", {text, {{4, 4}}})}),
       Result<std::string>("")},
      {"a focused element without text",
       apps({with_text(fake_focused_app("push button"), kAtspiRootPath, {text, {{0, 3}}})}),
       fail("the focused element offers no text")},
      {"a selection in an element that is not focused",
       apps({with_text(fake_unfocused_app(), "/chain/2", {text, {{0, 3}}}),
             fake_focused_app("entry")}),
       fail("the focused element offers no text")},
      {"a selection that cannot be read",
       apps({with_text(fake_focused_app("text"), "/chain/1", {text, {{0, 3}}, true})}),
       fail("the selection could not be read: ")},
      {"nothing focused", apps({fake_unfocused_app()}), fail("nothing has the focus")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop(c.spec);
    const auto got = linux::focused_selected_text();
    // On a mismatch the message shows whichever of the value or the error came back.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? *got : got.error());
    if (c.expected) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      // Only the start of the error is fixed; what follows it can vary.
      EXPECT_TRUE(got.error().starts_with(c.expected.error())) << got.error();
    }
  }
}

}  // namespace
}  // namespace quorl::focus
