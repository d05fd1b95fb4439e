#pragma once
// What the typing tools of a Wayland desktop can do here, found by trying
// them rather than by their names: ydotool 0.1.x (Debian 12's 0.1.8) and
// 1.x take other key syntaxes and need other rights (0.1.x opens the
// kernel's uinput device itself unless its daemon runs; 1.x always goes
// through its daemon's socket); wtype types only where the compositor offers
// a virtual keyboard (wlroots compositors; not GNOME, not KDE Plasma 5); and
// XTest reaches only XWayland windows. The prerequisites report and the
// typing read the same findings.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::inject::tools {

// Where the tools' device and sockets are; tests move them.
struct Places {
  std::filesystem::path uinput = "/dev/uinput";
  // ydotoold's sockets, in the order ydotool looks for them; empty: the
  // usual ones ($YDOTOOL_SOCKET, $XDG_RUNTIME_DIR/.ydotool_socket,
  // /tmp/.ydotool_socket).
  std::vector<std::filesystem::path> daemon_sockets;
};

enum class Generation { Legacy, Current, Unknown };  // 0.1.x, 1.x, neither told

struct Ydotool {
  bool installed = false;
  Generation generation = Generation::Unknown;
  std::string version;  // its version word, else "0.1.x" or "1.x" as told, else "unknown"
  bool daemon = false;  // a ydotoold socket is there
  bool uinput = false;  // this user may write to the uinput device
  std::filesystem::path uinput_path;
  // Whether its keys can reach a window: 1.x needs its daemon, 0.1.x its
  // daemon or the device.
  bool usable() const;
  // Why it cannot, and what to install or grant; empty when usable.
  std::string problem() const;
};

// Runs ydotool's own answers (a few milliseconds each).
Ydotool probe_ydotool(const Places& places = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(3));

// The installed ydotool's generation as the typing method's choice found
// it (Unknown before), for every chord the program presses.
void remember_generation(Generation generation);
Generation remembered_generation();

// The arguments after "ydotool" that press a chord such as "ctrl+shift+v"
// or "ctrl+v": 0.1.x takes key names, 1.x takes key codes with a state.
std::vector<std::string> chord_arguments(Generation generation, std::string_view chord);

// The whole command that presses the chord with the remembered generation's
// syntax: "ydotool" and chord_arguments.
std::vector<std::string> ydotool_chord(std::string_view chord);

// How this Wayland session can put a text into the focused window.
struct Wayland {
  Ydotool ydotool;
  bool wl_clipboard = false;      // wl-copy and wl-paste
  bool wtype = false;             // installed
  bool virtual_keyboard = false;  // the compositor offers one (wtype's way)
  // The compositor names its focused window to Quorl (wayland_window.hpp).
  bool lists_windows = false;
  bool kwin = false;  // the compositor is KWin
  bool wtype_usable() const { return wtype && virtual_keyboard; }
  // The first of: "paste" (wl-clipboard + ydotool), "ydotool" (typed
  // with ydotool), "wtype" (typed with wtype), "xwayland-only" (XTest,
  // for XWayland windows alone).
  std::string way() const;
  // What is missing for native Wayland windows and how to get it; empty
  // when the text reaches them.
  std::string advice() const;
};

Wayland probe_wayland(const Places& places = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(3));

// Under XWayland: whether the X server's focus is on one of its windows.
// XWayland keeps a window focused only while the compositor has given the
// keyboard to an X client; with a native window focused it names none. An
// X server that cannot be reached answers false.
bool x_window_focused();

}  // namespace quorl::inject::tools
