#pragma once
// Which top-level window a test means: another program's window by its
// title, or one of Quorl's own by its label ("main", "bubble",
// "response-popup"), which the shell gives the window as its X role and its
// accessible id and which stays while the title follows the page.
#include <string>
#include <utility>

namespace quorl::test {

struct WindowKey {
  // A title is the usual key, so a text converts to one.
  WindowKey(std::string text) : title(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  WindowKey(const char* text) : title(text) {}             // NOLINT(google-explicit-constructor)

  static WindowKey labelled(std::string label) {
    WindowKey key{std::string()};
    key.label = std::move(label);
    return key;
  }

  // What a failure says about the window.
  std::string describe() const { return label.empty() ? '"' + title + '"' : "window " + label; }

  std::string title;  // when no label is given
  std::string label;
};

}  // namespace quorl::test
