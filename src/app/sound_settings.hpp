#pragma once
// The desktop's sound settings, where the bubble's "Open Settings" link
// takes a user whose microphone could not be opened: the desktop's own panel
// when Quorl knows it (GNOME, KDE Plasma), else PulseAudio's volume control,
// else none, and the link is left out.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorl::app {

// The command that opens the sound settings on the desktops named in
// `desktops` (XDG_CURRENT_DESKTOP: names separated by ':'), among the
// programs `exists` finds; nullopt when none is there.
std::optional<std::vector<std::string>> sound_settings_command(
    std::string_view desktops, const std::function<bool(const std::string&)>& exists);

// Whether this desktop has sound settings to open. Blocking: it looks the
// programs up on PATH.
bool microphone_settings_available();

// Starts the sound settings as a child left running on its own, and answers
// once it is running or has ended within a moment; "Not supported on this
// platform" when the desktop has none. Blocking.
Status open_microphone_settings();

}  // namespace quorl::app
