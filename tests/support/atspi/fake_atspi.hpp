#pragma once
// A fake accessibility desktop on two private buses: a "session" bus whose
// org.a11y.Bus hands out the address of a second bus, where a registry lists
// fake applications whose accessible objects answer GetState, GetChildren and
// GetRoleName as the test describes them. Point DBUS_SESSION_BUS_ADDRESS at
// session_address() and the real focus walk runs against it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorl::test {

inline constexpr const char* kAtspiRootPath = "/org/a11y/atspi/accessible/root";

enum class FakeBehaviour {
  Normal,
  StateFails,     // GetState answers with a D-Bus error
  ChildrenFails,  // GetChildren answers with a D-Bus error
  RoleFails,      // GetRoleName answers with a D-Bus error
  WrongReply,     // every method answers with a body of the wrong type
  NeverAnswers,   // no method call is ever answered
};

// What an object's Text interface offers: its characters and the selected
// ranges, in character offsets.
struct FakeText {
  std::string text;
  std::vector<std::pair<int, int>> selections;
  bool fails = false;  // GetSelection and GetText answer with a D-Bus error
};

struct FakeNode {
  std::string role;
  bool focused = false;
  // Object paths of the children, in the same application.
  std::vector<std::string> children;
  FakeBehaviour behaviour = FakeBehaviour::Normal;
  // The bus name sent beside each child reference; empty: the application's.
  std::string child_bus;
  // Replaces the state words (focused then only decides nothing).
  std::optional<std::vector<std::uint32_t>> state;
  // None: the object has no Text interface.
  std::optional<FakeText> text;
};

// Accessible objects by object path; kAtspiRootPath is the application root.
struct FakeApp {
  std::map<std::string, FakeNode> nodes;
};

enum class FakeAddress {
  Bus,            // the address of the fake accessibility bus
  NotAString,     // an int32 instead of the address
  Error,          // a D-Bus error
  NeverAnswers,   // no answer at all
  Unparseable,    // a text that is no D-Bus address
  NobodyListens,  // a well-formed address where no bus listens
  Missing,        // nobody owns org.a11y.Bus
};

struct FakeDesktopSpec {
  FakeAddress address = FakeAddress::Bus;
  bool registry = true;
  FakeBehaviour registry_behaviour = FakeBehaviour::Normal;
  // The object path the registry gives beside each application's name.
  std::string registry_app_path = kAtspiRootPath;
  std::vector<FakeApp> apps;
  // Serve the applications on the desktop's own accessibility bus instead
  // (the one DBUS_SESSION_BUS_ADDRESS leads to), each joining its registry
  // as a toolkit does; the settings above then mean nothing.
  bool join_desktop = false;
};

class FakeAtspi {
 public:
  explicit FakeAtspi(FakeDesktopSpec spec);
  ~FakeAtspi();
  FakeAtspi(const FakeAtspi&) = delete;
  FakeAtspi& operator=(const FakeAtspi&) = delete;

  // The session bus the walk should use: the fake's own, or the desktop's
  // when joined.
  const std::string& session_address() const;
  // The applications' unique bus names, in registry order.
  std::vector<std::string> app_names() const;
  // Every method call an application received, as "<app index> <member> <path>".
  std::vector<std::string> calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An application whose only window holds a chain of `levels` nested objects
// below the root's child; the last one is focused with `role`. levels = 1
// means the root's child itself is focused.
FakeApp fake_chain_app(unsigned levels, const std::string& role);

// An application with one focused object of `role` directly below its root.
FakeApp fake_focused_app(const std::string& role);

// An application with a window and nothing focused.
FakeApp fake_unfocused_app();

}  // namespace quorl::test
