#pragma once
// What the shell is built from: the application's identity, its windows,
// the operations its pages may call, the updater's source, the built-in web
// files, the scripts injected into every page and the default window icon.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace quorl::shell {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// One window. Sizes and positions are logical pixels; the inner size is the
// page's area. Attributes left alone keep these defaults, which are also what
// a window created at run time gets.
struct WindowSpec {
  std::string label;
  std::string page;  // path in the asset table, may carry a query ("response.html?mode=agent")
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  std::optional<Point> position;  // none: centred when `center`, else the window manager's choice
  bool center = false;
  bool create_at_start = true;
  bool visible = true;
  bool focus = true;      // focused when shown first
  bool focusable = true;  // can take the keyboard focus at all
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  bool fullscreen = false;
  bool maximized = false;
  bool content_protected = false;
  bool zoom_hotkeys = false;
  // Kept out of the compositor's window management where it offers a layer
  // of overlays (shell/overlay.hpp); elsewhere a plain window as above.
  bool overlay = false;
};

// The shell operations and program commands pages may call, and from which
// windows (labels matched whole). Pages served from anywhere but the app scheme get none.
struct Grants {
  std::set<std::string> windows;
  std::set<std::string> operations;  // "window.inner_size", "process.relaunch", ...
  // Operations granted to some windows only: the dashboard's alone asks for
  // the background update check's outcome, which starts that check.
  std::map<std::string, std::set<std::string>, std::less<>> operation_windows;
  // The program's commands each window's pages call, and no others: a page
  // that shows text from outside (the bubble, the response window) cannot
  // reach the account's token, start a session or open addresses through
  // commands its window never needs.
  std::map<std::string, std::set<std::string>, std::less<>> commands;
  bool allows(const std::string& window, const std::string& operation) const {
    const auto only = operation_windows.find(operation);
    return windows.contains(window) && operations.contains(operation) &&
           (only == operation_windows.end() || only->second.contains(window));
  }
  bool allows_command(const std::string& window, const std::string& command) const {
    const auto it = commands.find(window);
    return windows.contains(window) && it != commands.end() && it->second.contains(command);
  }
  // Whether some window may call the command: a name none may call is
  // answered as an unknown one.
  bool grants_command(const std::string& command) const {
    for (const auto& [window, names] : commands) {
      if (names.contains(command)) return true;
    }
    return false;
  }
};

struct UpdateSource {
  std::vector<std::string> endpoints;
  std::string public_key;
};

struct PackageInfo {
  std::string name;
  std::string version;
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string authors;
  std::string description;
  std::string package_name;
};

// A script injected into every app-scheme page, at document start, before
// the page's own scripts.
struct PageScript {
  std::string name;
  std::string source;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  bool global_shell_object = true;
  std::optional<std::string> content_security_policy;
  std::vector<std::string> packaging_icons;
  UpdateSource update_source;
  AssetTable assets;
  RawImage default_icon;
  PackageInfo package;
  Grants grants;
  std::vector<PageScript> page_scripts;
};

// The shell's own page scripts, in the order they are injected: the API
// script that creates `appShell`, then the process and updater members.
std::vector<PageScript> builtin_page_scripts();

// The version text of the shell itself.
inline constexpr const char* kShellVersion = "1.0.0";

}  // namespace quorl::shell
