#include "app/sound_settings.hpp"

#include <array>
#include <chrono>

#include "app/opener.hpp"
#include "core/env.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"

namespace quorl::app {
namespace {

struct Panel {
  std::string_view desktop;  // empty: any desktop
  std::array<std::string_view, 2> argv;
};

// A desktop's own panel first; the volume control runs on any desktop.
constexpr std::array kPanels = {
    Panel{"GNOME", {"gnome-control-center", "sound"}},
    Panel{"KDE", {"systemsettings", "kcm_pulseaudio"}},
    Panel{"", {"pavucontrol", ""}},
};

// Long enough to see a panel that cannot start (no display, a missing
// library) end with its error; one still running by then is up.
constexpr std::chrono::milliseconds kStartWait{2000};

bool names_desktop(std::string_view desktops, std::string_view desktop) {
  while (!desktops.empty()) {
    const auto end = desktops.find(':');
    if (text::ascii_iequals(desktops.substr(0, end), desktop)) return true;
    if (end == std::string_view::npos) break;
    desktops.remove_prefix(end + 1);
  }
  return false;
}

std::optional<std::vector<std::string>> this_desktops_command() {
  return sound_settings_command(env::get("XDG_CURRENT_DESKTOP").value_or(""),
                                [](const std::string& name) { return proc::command_exists(name); });
}

}  // namespace

std::optional<std::vector<std::string>> sound_settings_command(
    std::string_view desktops, const std::function<bool(const std::string&)>& exists) {
  for (const auto& panel : kPanels) {
    if (!panel.desktop.empty() && !names_desktop(desktops, panel.desktop)) continue;
    if (!exists(std::string(panel.argv[0]))) continue;
    std::vector<std::string> argv;
    for (const auto word : panel.argv) {
      if (!word.empty()) argv.emplace_back(word);
    }
    return argv;
  }
  return std::nullopt;
}

bool microphone_settings_available() {
  return this_desktops_command().has_value();
}

Status open_microphone_settings() {
  const auto argv = this_desktops_command();
  if (!argv) return fail("Not supported on this platform");
  return launch_program(*argv, kStartWait);
}

}  // namespace quorl::app
