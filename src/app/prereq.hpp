#pragma once
// The desktop prerequisites report: what a Wayland session needs from outside
// programs and desktop settings, whether the desktop shows tray icons, and
// which hotkey method the key listeners found. Informative only: the pages
// show it, nothing else reads it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"

namespace quorl::app {

struct PrereqStatus {
  std::string platform;
  bool wayland = false;
  bool wl_clipboard = false;
  bool ydotool = false;
  std::string ydotool_version;
  bool ydotool_daemon_ok = false;  // ydotool can press keys here (its daemon or uinput)
  // wtype is installed and the compositor offers it a virtual keyboard.
  bool wtype = false;
  // How a text reaches the focused window: "x11", "paste", "ydotool",
  // "wtype" or "xwayland-only" (inject/typing_tools.hpp).
  std::string typing;
  // What to install or grant so that a text reaches native Wayland
  // windows; empty when it does.
  std::string typing_advice;
  bool input_group = false;
  bool appindicator = false;
  std::string gateway_url;
  // A tray the icon can show in: a StatusNotifier watcher on the session
  // bus, or (X11) a system tray for the tray library's fallback icon.
  bool tray = false;
  // The key listeners' method: "push-to-talk", "toggle" (the portal's
  // shortcuts), "none" (no way to listen for keys), or "pending" while the
  // Wayland listeners are still trying.
  std::string hotkeys;
  // Why push-to-talk is not there and what the user can do on this
  // desktop ({reason, text}, hotkey/advice.hpp), once the listeners know.
  std::optional<json::Ordered> hotkey_advice;
  std::optional<bool> macos_accessibility;
  std::optional<bool> macos_microphone;

  bool operator==(const PrereqStatus&) const = default;
};

inline constexpr const char* kDistroAppIndicator = "ubuntu-appindicators@ubuntu.com";
inline constexpr const char* kUpstreamAppIndicator = "appindicatorsupport@rgcjonas.gmail.com";

// How long any one outside program of the report may take; one that takes
// longer counts as absent, so a hung program cannot hold up start-up.
inline constexpr std::chrono::milliseconds kProgramTimeLimit{3000};

json::Ordered to_json(const PrereqStatus& status);
// "PrereqStatus { platform: \"linux-x11\", wayland: false, ... }"
std::string debug_form(const PrereqStatus& status);

// The version word in ydotool's output and whether its major number is
// readable: the first word that starts with an ASCII digit.
struct YdotoolVersion {
  std::optional<std::string> word;
  std::optional<unsigned> major;
};
YdotoolVersion parse_ydotool_version(const std::optional<std::string>& text);

// What the report looks at besides outside programs; tests replace them.
struct PrereqProbes {
  // The device ydotool 0.x writes to.
  std::filesystem::path uinput = "/dev/uinput";
  // ydotoold's sockets; empty: the usual ones.
  std::vector<std::filesystem::path> ydotool_sockets;
  // Whether the desktop shows tray icons; by default desktop_has_tray.
  std::function<bool()> tray;
};

// A StatusNotifier watcher owns its name on the session bus, or the X
// display (DISPLAY) has a system tray.
bool desktop_has_tray(std::chrono::milliseconds time_limit = kProgramTimeLimit);

// Runs the checks (the programs under Wayland) and logs the findings.
PrereqStatus build_prereq_report(std::chrono::milliseconds time_limit = kProgramTimeLimit,
                                 const PrereqProbes& probes = {});

// The report the set-up step kept for the commands.
class PrereqReport {
 public:
  // nullopt before check_prerequisites has stored one.
  std::optional<PrereqStatus> get() const;
  void store(PrereqStatus status);
  // The key listeners' method as they report it; the report as it is now
  // (nullopt when none is stored yet).
  std::optional<PrereqStatus> set_hotkeys(std::string method);
  std::optional<PrereqStatus> set_hotkey_advice(json::Ordered advice);

 private:
  mutable std::mutex mutex_;
  std::optional<PrereqStatus> status_;
};

// Builds the report, emits "prereq-status" and keeps it in `report`.
void check_prerequisites(EventSink& events, PrereqReport& report,
                         std::chrono::milliseconds time_limit = kProgramTimeLimit,
                         const PrereqProbes& probes = {});

// What the key listeners' "hotkey-mode" says goes into the kept report,
// which is emitted again as "prereq-status" for the dashboard.
void note_hotkey_mode(EventSink& events, PrereqReport& report, const std::string& mode);
// And the listeners' "hotkey-advice" likewise.
void note_hotkey_advice(EventSink& events, PrereqReport& report, const json::Ordered& advice);

}  // namespace quorl::app
