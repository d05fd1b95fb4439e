/*
 * Probes what can type on this desktop: ydotool's generation, its version, and whether its daemon
 * socket or uinput can be reached; wl-clipboard and wtype; the compositor's virtual keyboard; and
 * whether an X window has the focus. probe_wayland gathers these into a Wayland value, whose way()
 * names the method and whose advice() gives the user a hint. ydotool_chord reads the generation
 * kept by remember_generation. Until that is called the generation is Unknown, and a chord is
 * passed by name, as for Legacy.
 */
#include "inject/typing_tools.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <utility>

#include "core/c_ptr.hpp"
#include "core/env.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "inject/programs.hpp"
#include "inject/wayland_window.hpp"

namespace quorl::inject::tools {
namespace {

namespace fs = std::filesystem;

struct Answer {
  bool ran = false;
  int status = -1;
  std::string said;  // standard output and error
};

// Standard output comes first, then standard error. The exit status is kept even when nonzero,
// since version and help text are read whatever the status. A program that failed to start or
// timed out gives ran false and status -1.
Answer ask(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto outcome = programs::run(argv, programs::Output::Capture, limit);
  if (!outcome || outcome->timed_out) return {};
  return {true, outcome->exit_code, outcome->out + outcome->err};
}

// The first word that starts with a digit, and its major number: the digits
// before its first dot, all digits and of a sane size, else no version.
std::optional<std::pair<std::string, unsigned>> version_in(const std::string& said) {
  // Only the first word that starts with a digit decides. For example, "1.0.4" gives ("1.0.4", 1)
  // and "0.1.9" gives major 0, while "12abc" gives no version at all rather than moving on to the
  // next word.
  for (auto word : text::split_ascii_whitespace(said)) {
    if (word.empty() || word[0] < '0' || word[0] > '9') continue;
    const auto major_digits = word.substr(0, word.find('.'));
    unsigned long long major = 0;
    for (char c : major_digits) {
      // Checking before each multiply keeps the value at most 10000009, far from overflow.
      if (c < '0' || c > '9' || major > 1000000) return std::nullopt;
      major = major * 10 + static_cast<unsigned>(c - '0');
    }
    // This catches the last digit pushing the number past the bound.
    if (major > 1000000) return std::nullopt;
    return std::pair{std::string(word), static_cast<unsigned>(major)};
  }
  return std::nullopt;
}

bool lists_tool(const std::string& said, std::string_view tool) {
  for (auto word : text::split_ascii_whitespace(said)) {
    // Only whole words match, so "recorders" does not count as "recorder".
    if (word == tool) return true;
  }
  return false;
}

std::vector<fs::path> usual_sockets() {
  std::vector<fs::path> sockets;
  // The order is YDOTOOL_SOCKET, then XDG_RUNTIME_DIR's .ydotool_socket, then /tmp. Empty
  // variables are skipped.
  if (auto named = env::get("YDOTOOL_SOCKET"); named && !named->empty()) sockets.push_back(*named);
  if (auto runtime = env::get("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    sockets.push_back(fs::path(*runtime) / ".ydotool_socket");
  }
  sockets.push_back("/tmp/.ydotool_socket");
  return sockets;
}

bool reachable_socket(const fs::path& path) {
  std::error_code error;
  // A socket that exists but that this user cannot read and write counts as unreachable.
  return fs::is_socket(path, error) && ::access(path.c_str(), R_OK | W_OK) == 0;
}

// Linux input-event codes of the keys a paste chord names.
std::optional<int> key_code(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, int>, 9> kCodes{{
      {"ctrl", 29},
      {"shift", 42},
      {"alt", 56},
      {"super", 125},
      {"a", 30},
      {"c", 46},
      {"v", 47},
      {"insert", 110},
      {"enter", 28},
  }};
  for (const auto& [known, code] : kCodes) {
    if (text::ascii_iequals(known, name)) return code;
  }
  return std::nullopt;
}

}  // namespace

namespace {
// Atomic, so a probe and the typing threads can share it without a lock.
std::atomic<Generation> remembered{Generation::Unknown};
}  // namespace

void remember_generation(Generation generation) {
  remembered = generation;
}

Generation remembered_generation() {
  return remembered.load();
}

// Current needs its daemon. Legacy and Unknown accept either the daemon or a writable uinput.
bool Ydotool::usable() const {
  if (!installed) return false;
  if (generation == Generation::Current) return daemon;
  return daemon || uinput;
}

std::string Ydotool::problem() const {
  if (!installed) return "ydotool is not installed (sudo apt install ydotool)";
  if (usable()) return {};
  if (generation == Generation::Current) {
    return fmt::format(
        "ydotool {} needs its daemon, which is not running (systemctl --user enable --now "
        "ydotoold.service, or run ydotoold)",
        version);
  }
  return fmt::format(
      "ydotool {} cannot write to {} and its daemon is not running (a udev rule such as "
      "KERNEL==\"uinput\", GROUP=\"input\", MODE=\"0660\", membership of the input group, then "
      "log out and back in)",
      version, uinput_path.string());
}

Ydotool probe_ydotool(const Places& places, std::chrono::milliseconds limit) {
  Ydotool y;
  y.uinput_path = places.uinput;
  y.installed = proc::command_exists("ydotool", limit);
  if (!y.installed) {
    y.version = "not found";
    return y;
  }
  // 0.1.x takes "--version" for a tool's name; 1.x prints its version.
  const Answer version = ask({"ydotool", "--version"}, limit);
  // When "Unknown tool" appears, version stays empty and is filled in as "0.1.x" below.
  if (version.said.find("Unknown tool") != std::string::npos) {
    y.generation = Generation::Legacy;
  } else if (auto found = version_in(version.said)) {
    // A major number of 0 means Legacy; anything higher means Current.
    y.generation = found->second == 0 ? Generation::Legacy : Generation::Current;
    y.version = found->first;
  }
  if (y.generation == Generation::Unknown) {
    // Their tool lists differ: 0.1.x has a recorder, 1.x has none.
    const Answer help = ask({"ydotool", "help"}, limit);
    if (lists_tool(help.said, "recorder")) {
      y.generation = Generation::Legacy;
    } else if (lists_tool(help.said, "bakers") || lists_tool(help.said, "debug")) {
      y.generation = Generation::Current;
    }
  }
  if (y.version.empty()) {
    y.version = y.generation == Generation::Legacy    ? "0.1.x"
                : y.generation == Generation::Current ? "1.x"
                                                      : "unknown";
  }
  // A non-empty list in places replaces the usual sockets entirely.
  const auto sockets = places.daemon_sockets.empty() ? usual_sockets() : places.daemon_sockets;
  // Once one socket is reachable, || skips checking the rest.
  for (const auto& socket : sockets) y.daemon = y.daemon || reachable_socket(socket);
  // uinput is checked for every generation, although usable() ignores it for Current.
  y.uinput = ::access(places.uinput.c_str(), W_OK) == 0;
  return y;
}

// Legacy and Unknown take the chord as written. Current takes input-event codes, pressed in order
// and released in reverse: "ctrl+shift+v" gives key 29:1 42:1 47:1 47:0 42:0 29:0. Names not in
// the table are dropped, so an empty chord yields only "key".
std::vector<std::string> chord_arguments(Generation generation, std::string_view chord) {
  std::vector<std::string> args{"key"};
  if (generation != Generation::Current) {
    args.emplace_back(chord);
    return args;
  }
  std::vector<int> codes;
  // The bound includes size(), so the segment after the last '+' is read too.
  for (std::size_t at = 0; at <= chord.size();) {
    // With no '+' left, find returns npos, which is clamped to the end of the chord.
    const auto plus = std::min(chord.find('+', at), chord.size());
    if (auto code = key_code(chord.substr(at, plus - at))) codes.push_back(*code);
    at = plus + 1;
  }
  for (int code : codes) args.push_back(fmt::format("{}:1", code));
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) args.push_back(fmt::format("{}:0", *it));
  return args;
}

std::vector<std::string> ydotool_chord(std::string_view chord) {
  std::vector<std::string> command{"ydotool"};
  for (auto& arg : chord_arguments(remembered_generation(), chord))
    command.push_back(std::move(arg));
  return command;
}

std::string Wayland::way() const {
  // The results are "paste", "ydotool", "wtype" or "xwayland-only", in that order of preference.
  if (ydotool.usable()) return wl_clipboard ? "paste" : "ydotool";
  if (wtype_usable()) return "wtype";
  return "xwayland-only";
}

std::string Wayland::advice() const {
  if (ydotool.usable() && wl_clipboard) return {};
  if (ydotool.usable() || wtype_usable()) {
    // The text is typed key by key: slower than a paste, but it arrives.
    return wl_clipboard ? std::string()
                        : "Install wl-clipboard (sudo apt install wl-clipboard) to paste long "
                          "texts at once.";
  }
  // Reached only when neither ydotool nor wtype can type, so ydotool's problem text is never empty
  // here.
  std::string advice = "Text reaches only XWayland windows: " + ydotool.problem() + ".";
  if (!virtual_keyboard) {
    advice += " This compositor offers no virtual keyboard, so wtype cannot type here.";
  } else if (!wtype) {
    advice += " Or install wtype (sudo apt install wtype): this compositor lets it type.";
  }
  return advice;
}

Wayland probe_wayland(const Places& places, std::chrono::milliseconds limit) {
  Wayland w;
  w.ydotool = probe_ydotool(places, limit);
  w.wl_clipboard =
      proc::command_exists("wl-copy", limit) && proc::command_exists("wl-paste", limit);
  w.wtype = proc::command_exists("wtype", limit);
  // The compositor is asked for at most the smaller of the two limits. If it does not answer, the
  // virtual keyboard, window listing and kwin stay at their defaults.
  if (auto desktop = wayland::look(std::min(limit, wayland::kLookLimit))) {
    w.virtual_keyboard = wayland::offers_virtual_keyboard(*desktop);
    w.lists_windows = desktop->lists_toplevels;
    w.kwin = wayland::is_kwin(*desktop);
  }
  return w;
}

bool x_window_focused() {
  const auto display = env::get("DISPLAY");
  if (!display || display->empty()) return false;
  // Without DISPLAY, or with a failed connection, no X window counts as focused.
  CPtr<xcb_connection_t, xcb_disconnect> connection(xcb_connect(display->c_str(), nullptr));
  xcb_connection_t* c = connection.get();
  if (xcb_connection_has_error(c) != 0) return false;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  if (screen == nullptr) return false;
  // A window manager that keeps _NET_ACTIVE_WINDOW (wlroots' and Mutter's
  // XWayland managers do) names None there while a native window is
  // active, even where it parks the X focus on a window of its own.
  constexpr std::string_view kActive = "_NET_ACTIVE_WINDOW";
  // With only_if_exists set, the atom is not created; NONE means no client has interned it, and
  // the input focus decides.
  MallocPtr<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(kActive.size()), kActive.data()),
      nullptr));
  if (atom && atom->atom != XCB_ATOM_NONE) {
    MallocPtr<xcb_get_property_reply_t> active(xcb_get_property_reply(
        c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
    // The property must hold exactly one window id, four bytes. Any other shape falls through to
    // the input focus.
    if (active && active->type == XCB_ATOM_WINDOW &&
        xcb_get_property_value_length(active.get()) == 4) {
      const auto window = *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()));
      return window != XCB_WINDOW_NONE;
    }
  }
  MallocPtr<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // None, PointerRoot and the root window all mean that no X client window holds the focus.
  return focus && focus->focus != XCB_WINDOW_NONE && focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT &&
         focus->focus != screen->root;
}

}  // namespace quorl::inject::tools
