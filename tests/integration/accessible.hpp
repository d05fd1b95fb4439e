#pragma once
// The accessibility tree of a window on the test's desktop, web content
// included (WebKit's web process serves it on the same bus): what a page
// shows, and its buttons pressed as a screen reader presses them.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "window_key.hpp"

namespace quorl::test {

struct AccessibleNode {
  std::string bus;
  std::string path;
  std::string role;
  std::string name;
  std::string text;  // empty without the Text interface
  bool showing = false;
};

// Every object beneath the top-level windows named so (or with the
// label as accessible id), in document order; empty when no such window
// is on the bus.
std::vector<AccessibleNode> window_tree(const WindowKey& window);

// The first node of the window whose role is `role` (empty: any) and whose
// name or text contains `contains`, waited for; none after the limit.
std::optional<AccessibleNode> wait_for_node(
    const WindowKey& window, const std::string& role, const std::string& contains,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs the node's first action (a button's "press" or "click").
bool press(const AccessibleNode& node);

// Gives the node the keyboard focus, as assistive software does; the page
// takes it a moment later.
bool grab_focus(const AccessibleNode& node);
// Whether the node has the keyboard focus now.
bool focused(const AccessibleNode& node);

// All texts and names of the window's nodes, one a line, for failure output.
std::string describe_tree(const std::vector<AccessibleNode>& nodes);

}  // namespace quorl::test
