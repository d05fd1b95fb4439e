/*
 * Builds the prerequisite report for the desktop and keeps the latest one for pages and events.
 * Under X11 the report is a fixed set of values plus the tray check; under Wayland it probes the
 * clipboard tools, the typing tools, membership of the input group, the GNOME AppIndicator
 * extension and the tray, and logs a warning with a fix for each gap. PrereqReport keeps its state
 * in a mutex-guarded Shared that the background check also holds, so a check posted to the
 * blocking pool can still publish after the report object is gone. Hotkey notes that arrive before
 * a report exists are remembered and merged into it when it is stored.
 */
#include "app/prereq.hpp"

#include <gio/gio.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <asio/post.hpp>
#include <cstdlib>
#include <limits>

#include "core/c_ptr.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/proc.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "hotkey/detector.hpp"
#include "inject/typing_tools.hpp"
#include "runtime/runtime.hpp"

namespace quorl::app {
namespace {

constexpr const char* kTarget = "quorl";

// Quotes the text, puts a backslash before each double quote and backslash, and writes a newline
// as \n; other characters pass unchanged. For example, a"b becomes "a\"b".
std::string debug_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string debug_bool(bool b) {
  return b ? "true" : "false";
}

std::string debug_opt(const std::optional<bool>& b) {
  return b ? fmt::format("Some({})", debug_bool(*b)) : "None";
}

// Output of a program run with a time limit; none when it could not run,
// timed out or wrote something other than UTF-8.
struct Captured {
  // ran is true only when the program started and did not time out; its exit status is not looked
  // at, so a program that exits non-zero still counts as ran.
  bool ran = false;
  std::optional<std::string> out;
  std::optional<std::string> err;
};

Captured capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  proc::Options options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.timeout = limit;
  auto outcome = proc::run(argv, options);
  Captured c;
  if (!outcome || outcome->timed_out) return c;
  c.ran = true;
  if (text::is_valid_utf8(outcome->out)) c.out = outcome->out;
  if (text::is_valid_utf8(outcome->err)) c.err = outcome->err;
  return c;
}

// A GNOME Shell extension is on when its "State:" line says so; "INACTIVE"
// and "DISABLED" are off.
bool extension_on(const std::optional<std::string>& info) {
  // Returns false when nothing was captured, which happens when the program did not run or wrote
  // output that is not UTF-8.
  if (!info) return false;
  std::string_view rest(*info);
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    line = text::trim_unicode_space(line);
    // Lines are trimmed first, so "  State: ACTIVE" matches. A State line with any other value
    // does not stop the scan; a later line can still turn it on.
    if (line.substr(0, 6) != "State:") continue;
    const auto value = text::trim_unicode_space(line.substr(6));
    if (value == "ENABLED" || value == "ACTIVE") return true;
  }
  return false;
}

// The X display's system tray, which shows the tray library's fallback
// icon where no StatusNotifier watcher runs.
bool x_system_tray() {
  const auto display = env::get("DISPLAY");
  // With DISPLAY unset or empty there is nothing to connect to, so the check answers false without
  // trying.
  if (!display || display->empty()) return false;
  int screen = 0;
  CPtr<xcb_connection_t, xcb_disconnect> connection(xcb_connect(display->c_str(), &screen));
  // xcb_connect returns a connection object even when it fails, so the error has to be checked on
  // it; CPtr disconnects it on every return.
  if (xcb_connection_has_error(connection.get()) != 0) return false;
  // The tray selection is per screen: screen 0 gives _NET_SYSTEM_TRAY_S0.
  const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", screen);
  // only_if_exists is 1, so the atom is never created here; XCB_ATOM_NONE means no tray has ever
  // claimed that name on this server.
  MallocPtr<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      connection.get(),
      xcb_intern_atom(connection.get(), 1, static_cast<std::uint16_t>(name.size()), name.c_str()),
      nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) return false;
  MallocPtr<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
      connection.get(), xcb_get_selection_owner(connection.get(), atom->atom), nullptr));
  return owner && owner->owner != XCB_WINDOW_NONE;
}

void warn_without_tray() {
  QLOG_WARN(kTarget, "No system tray on this desktop: Quorl's tray icon will not show.");
  QLOG_WARN(kTarget,
            "  To quit Quorl: \"Quit Quorl\" in its entry of the applications menu, or quorl "
            "--quit");
}

}  // namespace

// Asks the session bus first whether the StatusNotifierWatcher name has an owner, using limit in
// milliseconds as the call timeout. A missing bus, a failed call or no owner all fall through to
// the X tray check.
bool desktop_has_tray(std::chrono::milliseconds limit) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) {
    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr,
        nullptr);
    gboolean has_owner = FALSE;
    if (owned != nullptr) g_variant_get(owned, "(b)", &has_owner);
    if (has_owner) return true;
  }
  return x_system_tray();
}

// The keys keep this order in the output; the three optional fields are left out entirely when
// unset, rather than written as null.
json::Ordered to_json(const PrereqStatus& s) {
  json::Ordered j = json::Ordered::object();
  j["platform"] = s.platform;
  j["wayland"] = s.wayland;
  j["wl_clipboard"] = s.wl_clipboard;
  j["ydotool"] = s.ydotool;
  j["ydotool_version"] = s.ydotool_version;
  j["ydotool_daemon_ok"] = s.ydotool_daemon_ok;
  j["wtype"] = s.wtype;
  j["typing"] = s.typing;
  j["typing_advice"] = s.typing_advice;
  j["window_list"] = s.window_list;
  j["input_group"] = s.input_group;
  j["appindicator"] = s.appindicator;
  j["gateway_url"] = s.gateway_url;
  j["tray"] = s.tray;
  j["hotkeys"] = s.hotkeys;
  if (s.hotkey_advice) j["hotkey_advice"] = *s.hotkey_advice;
  if (s.macos_accessibility) j["macos_accessibility"] = *s.macos_accessibility;
  if (s.macos_microphone) j["macos_microphone"] = *s.macos_microphone;
  return j;
}

// The doubled braces are literal braces in the fmt format string; hotkey_advice is not part of
// this form.
std::string debug_form(const PrereqStatus& s) {
  return fmt::format(
      "PrereqStatus {{ platform: {}, wayland: {}, wl_clipboard: {}, ydotool: {}, "
      "ydotool_version: {}, ydotool_daemon_ok: {}, wtype: {}, typing: {}, typing_advice: {}, "
      "window_list: {}, input_group: {}, appindicator: {}, "
      "gateway_url: {}, tray: {}, hotkeys: {}, macos_accessibility: {}, macos_microphone: {} }}",
      debug_text(s.platform), debug_bool(s.wayland), debug_bool(s.wl_clipboard),
      debug_bool(s.ydotool), debug_text(s.ydotool_version), debug_bool(s.ydotool_daemon_ok),
      debug_bool(s.wtype), debug_text(s.typing), debug_text(s.typing_advice),
      debug_text(s.window_list), debug_bool(s.input_group), debug_bool(s.appindicator),
      debug_text(s.gateway_url), debug_bool(s.tray), debug_text(s.hotkeys),
      debug_opt(s.macos_accessibility), debug_opt(s.macos_microphone));
}

// Takes the first whitespace-separated word that starts with a digit. That word is always kept;
// major is set only when everything before its first dot is digits and fits an unsigned. "ydotool
// 1.0.4" gives word "1.0.4" and major 1, while "12a.3" keeps the word and leaves major unset.
YdotoolVersion parse_ydotool_version(const std::optional<std::string>& text) {
  YdotoolVersion v;
  if (!text) return v;
  for (auto word : text::split_ascii_whitespace(*text)) {
    if (word[0] < '0' || word[0] > '9') continue;
    v.word = std::string(word);
    const auto dot = word.find('.');
    const auto major = word.substr(0, dot);
    unsigned long long value = 0;
    bool ok = !major.empty();
    for (char c : major) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
      // The check runs after each digit, and value is an unsigned long long, which holds
      // unsigned's maximum times ten plus nine, so the step that crosses the limit is caught
      // before any wrap.
      if (value > std::numeric_limits<unsigned>::max()) {
        ok = false;
        break;
      }
    }
    if (ok) v.major = static_cast<unsigned>(value);
    return v;
  }
  return v;
}

PrereqStatus build_prereq_report(std::chrono::milliseconds limit, const PrereqProbes& probes) {
  PrereqStatus s;
  const bool wayland = hotkey::is_wayland();
  s.gateway_url = settings::gateway_url();
  // Where there is no tray, its menu is not there to end Quorl with.
  s.tray = probes.tray ? probes.tray() : desktop_has_tray(limit);
  // Under X11 nothing is probed apart from the tray: the tools are reported as present, and the
  // report returns before the status line is logged.
  if (!wayland) {
    s.hotkeys = "push-to-talk";
    if (!s.tray) warn_without_tray();
    s.platform = "linux-x11";
    s.wayland = false;
    s.wl_clipboard = true;
    s.ydotool = true;
    s.ydotool_version = "n/a (X11)";
    s.ydotool_daemon_ok = true;
    s.typing = "x11";
    s.window_list = "x11";
    s.input_group = true;
    s.appindicator = true;
    return s;
  }

  QLOG_INFO(kTarget, "Checking Wayland prerequisites...");
  s.platform = "linux-wayland";
  s.wayland = true;
  s.hotkeys = "pending";

  // The clipboard counts as present only when both wl-copy and wl-paste are found within the
  // limit.
  s.wl_clipboard =
      proc::command_exists("wl-copy", limit) && proc::command_exists("wl-paste", limit);
  if (!s.wl_clipboard) {
    QLOG_WARN(kTarget, "wl-clipboard not found. Text injection will be limited.");
    QLOG_WARN(kTarget, "  Install: sudo apt install wl-clipboard");
  }

  // What the typing tools can do here, told by their behaviour: Debian 12's
  // ydotool 0.1.8 answers "--version" with "Unknown tool", and what it
  // needs (uinput, or its daemon) differs from 1.x's (its daemon).
  inject::tools::Places places;
  // The probes supply the uinput path and the daemon socket paths that the typing probe looks at.
  places.uinput = probes.uinput;
  places.daemon_sockets = probes.ydotool_sockets;
  inject::tools::Wayland typing = inject::tools::probe_wayland(places, limit);
  typing.wl_clipboard = s.wl_clipboard;
  const inject::tools::Ydotool& y = typing.ydotool;
  s.ydotool = y.installed;
  s.ydotool_version = y.version;
  s.ydotool_daemon_ok = y.usable();
  s.wtype = typing.wtype_usable();
  s.typing = typing.way();
  s.typing_advice = typing.advice();
  // There are three cases: ydotool is missing; the current generation needs only its daemon; any
  // other generation is judged by usable().
  if (!y.installed) {
    QLOG_WARN(kTarget,
              "ydotool not found. Text injection will fall back to xdotool, which reaches "
              "XWayland windows only.");
    QLOG_WARN(kTarget, "  Install: sudo apt install ydotool");
  } else if (y.generation == inject::tools::Generation::Current) {
    if (!y.daemon) {
      QLOG_WARN(kTarget, "ydotoold daemon is not running. ydotool commands will fail.");
      QLOG_WARN(kTarget, "  Start: systemctl --user enable --now ydotoold.service");
    }
  } else {
    if (y.generation == inject::tools::Generation::Legacy) {
      QLOG_INFO(kTarget, "ydotool v0.x detected — no separate daemon required");
    }
    // It opens the kernel's uinput device itself, for writing, on every
    // call, unless its own daemon runs: without either every typing fails.
    if (!y.usable()) {
      QLOG_WARN(kTarget,
                "ydotool {} needs write access to {}, which this user does not have. Typing "
                "under Wayland will fail.",
                y.version, probes.uinput.string());
      QLOG_WARN(kTarget,
                "  Fix: a udev rule such as KERNEL==\"uinput\", GROUP=\"input\", MODE=\"0660\" "
                "in /etc/udev/rules.d/60-uinput.rules, membership of the input group, then log "
                "out and back in");
    }
  }
  if (!s.typing_advice.empty()) QLOG_WARN(kTarget, "{}", s.typing_advice);
  // The three possible values are "listed", "kwin-not-granted" (KWin is present but did not grant
  // the window list) and "none".
  s.window_list = typing.lists_windows ? "listed" : typing.kwin ? "kwin-not-granted" : "none";
  if (s.window_list == "kwin-not-granted") {
    QLOG_WARN(kTarget,
              "KWin does not tell this Quorl which window has the keyboard: a terminal without "
              "accessibility (Konsole, foot, kitty) may get Ctrl+V instead of Ctrl+Shift+V.");
    QLOG_WARN(kTarget,
              "  Fix: run the installed Quorl, whose desktop entry asks KWin for its window list "
              "(X-KDE-Wayland-Interfaces)");
  }

  const Captured groups = capture({"groups"}, limit);
  s.input_group = false;
  // When groups does not run, times out or writes output that is not UTF-8, input_group stays
  // false and the warning below is logged. Only a word that is exactly "input" counts.
  if (groups.ran && groups.out) {
    for (auto word : text::split_ascii_whitespace(*groups.out)) s.input_group |= word == "input";
  }
  if (!s.input_group) {
    QLOG_WARN(kTarget,
              "User is not in 'input' group. Push-to-talk hotkey and ydotool may not work.");
    QLOG_WARN(kTarget, "  Fix: sudo usermod -aG input $USER  (then log out and back in)");
  }

  s.appindicator = false;
  // Both extension ids are tried, and the first one that reports as enabled ends the search.
  for (const char* id : {kDistroAppIndicator, kUpstreamAppIndicator}) {
    const Captured info = capture({"gnome-extensions", "info", id}, limit);
    if (info.ran && extension_on(info.out)) {
      s.appindicator = true;
      break;
    }
  }
  // Where tray icons show already (KDE Plasma, or GNOME with another
  // extension) the extension's absence hides nothing.
  if (!s.appindicator && !s.tray) {
    QLOG_WARN(kTarget, "GNOME AppIndicator extension not enabled. Tray icon will be invisible.");
    QLOG_WARN(kTarget, "  Fix: gnome-extensions enable {}", kDistroAppIndicator);
    QLOG_WARN(kTarget, "  (or: gnome-extensions enable {})", kUpstreamAppIndicator);
  }
  // This is logged whether or not the AppIndicator warning above was.
  if (!s.tray) warn_without_tray();

  QLOG_INFO(kTarget, "Prerequisite status: {}", debug_form(s));
  return s;
}

// The mutex guards every field. The background check holds this object through its own shared_ptr.
struct PrereqReport::Shared {
  mutable std::mutex mutex;
  std::optional<PrereqStatus> status;
  // What the key listeners said before a report was there to hold it.
  std::optional<std::string> hotkeys;
  std::optional<json::Ordered> hotkey_advice;

  // Callers hold the mutex. build_prereq_report sets hotkeys to "push-to-talk" or "pending", so a
  // method noted earlier has to overwrite it. If note_hotkeys gave "portal" while the check was
  // running, the stored status shows "portal".
  void keep(PrereqStatus s) {
    if (hotkeys) s.hotkeys = *hotkeys;
    if (hotkey_advice) s.hotkey_advice = *hotkey_advice;
    status = std::move(s);
  }
  // The event is emitted while the lock is held, so it cannot interleave with a note's emit.
  void publish(EventSink& events, PrereqStatus s) {
    std::lock_guard lock(mutex);
    keep(std::move(s));
    events.emit("prereq-status", to_json(*status));
  }
};

PrereqReport::PrereqReport() : shared_(std::make_shared<Shared>()) {}

std::optional<PrereqStatus> PrereqReport::get() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->status;
}

// Before any report exists, pages get a partial object: the gateway URL plus any hotkey method and
// advice already noted.
json::Ordered PrereqReport::for_pages() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->status) return to_json(*shared_->status);
  json::Ordered known = json::Ordered::object();
  known["gateway_url"] = settings::gateway_url();
  if (shared_->hotkeys) known["hotkeys"] = *shared_->hotkeys;
  if (shared_->hotkey_advice) known["hotkey_advice"] = *shared_->hotkey_advice;
  return known;
}

// Stores the status without emitting an event.
void PrereqReport::store(PrereqStatus status) {
  std::lock_guard lock(shared_->mutex);
  shared_->keep(std::move(status));
}

void PrereqReport::publish(EventSink& events, PrereqStatus status) {
  shared_->publish(events, std::move(status));
}

// The method is always remembered, so a later report keeps it; the event is emitted only when a
// status exists to carry it.
void PrereqReport::note_hotkeys(EventSink& events, std::string method) {
  std::lock_guard lock(shared_->mutex);
  shared_->hotkeys = method;
  if (!shared_->status) return;
  shared_->status->hotkeys = std::move(method);
  events.emit("prereq-status", to_json(*shared_->status));
}

// Works like note_hotkeys: the advice is remembered always and emitted only once a status exists.
void PrereqReport::note_hotkey_advice(EventSink& events, json::Ordered advice) {
  std::lock_guard lock(shared_->mutex);
  shared_->hotkey_advice = advice;
  if (!shared_->status) return;
  shared_->status->hotkey_advice = std::move(advice);
  events.emit("prereq-status", to_json(*shared_->status));
}

void check_prerequisites(EventSink& events, PrereqReport& report, std::chrono::milliseconds limit,
                         const PrereqProbes& probes) {
  report.publish(events, build_prereq_report(limit, probes));
}

// Captures the Shared rather than the report, so the report may be destroyed while the check runs.
// An exception derived from std::exception is logged instead of escaping the pool task.
void start_prerequisites_check(std::shared_ptr<EventSink> events, PrereqReport& report,
                               std::chrono::milliseconds limit, PrereqProbes probes) {
  asio::post(
      runtime::Runtime::global().blocking_pool(),
      [events = std::move(events), shared = report.shared_, limit, probes = std::move(probes)] {
        try {
          shared->publish(*events, build_prereq_report(limit, probes));
        } catch (const std::exception& e) {
          QLOG_ERROR(kTarget, "The prerequisites check panicked: {}", e.what());
        }
      });
}

void note_hotkey_mode(EventSink& events, PrereqReport& report, const std::string& mode) {
  report.note_hotkeys(events, mode);
}

void note_hotkey_advice(EventSink& events, PrereqReport& report, const json::Ordered& advice) {
  report.note_hotkey_advice(events, advice);
}

}  // namespace quorl::app
