#pragma once
// The desktop prerequisites report: what a Wayland session needs from outside
// programs and desktop settings, whether the desktop shows tray icons, and
// which hotkey method the key listeners found. Informative only: the pages
// show it, nothing else reads it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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
  // Whether Quorl can know the focused window, and so a terminal without
  // accessibility: "x11", "listed" (the Wayland compositor names it),
  // "kwin-not-granted" (KWin would, to a program whose desktop entry asks
  // for it) or "none" (GNOME, or no compositor answered).
  std::string window_list;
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

// The report the set-up step kept for the commands. Its state is shared
// with the check that runs on the blocking pool, which may end after the
// program state that holds it has gone.
class PrereqReport {
 public:
  PrereqReport();
  PrereqReport(const PrereqReport&) = delete;
  PrereqReport& operator=(const PrereqReport&) = delete;

  // nullopt before check_prerequisites has stored one.
  std::optional<PrereqStatus> get() const;
  // What the commands answer: the report, or while it is still being
  // checked, what is already known (the gateway's address, which the
  // dashboard's sections need at once, and what the key listeners said).
  json::Ordered for_pages() const;
  // Keeps the report with what the key listeners said before it came.
  void store(PrereqStatus status);
  // Stores the report and emits it as "prereq-status", in one step with
  // every other change, so that the pages hear the changes in their order.
  void publish(EventSink& events, PrereqStatus status);
  // The key listeners' method (or advice) as they report it, kept for a
  // report still to come; a stored report is changed and emitted again.
  void note_hotkeys(EventSink& events, std::string method);
  void note_hotkey_advice(EventSink& events, json::Ordered advice);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  friend void start_prerequisites_check(std::shared_ptr<EventSink> events, PrereqReport& report,
                                        std::chrono::milliseconds time_limit, PrereqProbes probes);
};

// Builds the report, emits "prereq-status" and keeps it in `report`.
void check_prerequisites(EventSink& events, PrereqReport& report,
                         std::chrono::milliseconds time_limit = kProgramTimeLimit,
                         const PrereqProbes& probes = {});
// The same on the runtime's blocking pool: the outside programs it runs
// may each take up to their time limit, which the first window, the tray
// and the start-up bubble must not wait for. The event goes to `events`
// whenever the report is ready.
void start_prerequisites_check(std::shared_ptr<EventSink> events, PrereqReport& report,
                               std::chrono::milliseconds time_limit = kProgramTimeLimit,
                               PrereqProbes probes = {});

// What the key listeners' "hotkey-mode" says goes into the kept report,
// which is emitted again as "prereq-status" for the dashboard.
void note_hotkey_mode(EventSink& events, PrereqReport& report, const std::string& mode);
// And the listeners' "hotkey-advice" likewise.
void note_hotkey_advice(EventSink& events, PrereqReport& report, const json::Ordered& advice);

}  // namespace quorl::app
