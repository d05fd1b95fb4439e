#pragma once
// The desktop prerequisites report: what a Wayland session needs from outside
// programs and desktop settings. Informative only; nothing else reads it.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/events.hpp"
#include "core/json.hpp"

namespace quorl::app {

struct PrereqStatus {
  std::string platform;
  bool wayland = false;
  bool wl_clipboard = false;
  bool ydotool = false;
  std::string ydotool_version;
  bool ydotool_daemon_ok = false;
  bool input_group = false;
  bool appindicator = false;
  std::string gateway_url;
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

// Runs the checks (under Wayland) and logs the findings.
PrereqStatus build_prereq_report(std::chrono::milliseconds time_limit = kProgramTimeLimit);

// The report the set-up step kept for the commands.
class PrereqReport {
 public:
  // nullopt before check_prerequisites has stored one.
  std::optional<PrereqStatus> get() const;
  void store(PrereqStatus status);

 private:
  mutable std::mutex mutex_;
  std::optional<PrereqStatus> status_;
};

// Builds the report, emits "prereq-status" and keeps it in `report`.
void check_prerequisites(EventSink& events, PrereqReport& report,
                         std::chrono::milliseconds time_limit = kProgramTimeLimit);

}  // namespace quorl::app
