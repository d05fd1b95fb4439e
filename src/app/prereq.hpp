#pragma once
// The desktop prerequisites report: what a Wayland session needs from outside
// programs and desktop settings. Informative only; nothing else reads it.
#include <chrono>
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

// Builds the report, emits "prereq-status" and keeps it for the commands.
void check_prerequisites(EventSink& events,
                         std::chrono::milliseconds time_limit = kProgramTimeLimit);

// The kept report; nullopt before check_prerequisites has stored one.
std::optional<PrereqStatus> get_prereq_status();

// Test seam: forgets the kept report.
void clear_prereq_status_for_tests();

}  // namespace quorl::app
