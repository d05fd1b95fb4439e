/*
 * Builds the advice given when push-to-talk found no keyboard. look gathers the facts: how many
 * event devices exist, how many can be read, and whether the process and the group database place
 * this user in the input group. devices picks one case from those facts in a fixed order, and
 * without_portal adds the portal reason and the words for the named desktop. to_json turns the
 * reason and text into an ordered object.
 */
#include "hotkey/advice.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quorl::hotkey::advice {
namespace {

// The shared instruction for joining the group; callers add the closing full stop.
constexpr const char* kJoin = "join it with sudo usermod -aG input $USER, then log out and back in";

// Matches by substring, so any desktop name that contains one of these anywhere counts.
bool wlroots_desktop(std::string_view desktop) {
  for (const char* name : {"sway", "wlroots", "river", "wayfire", "labwc", "hikari", "dwl"}) {
    if (desktop.find(name) != std::string_view::npos) return true;
  }
  return false;
}

// What this desktop offers where its portal is missing; `group` when the
// input group would give push-to-talk (there are devices to read).
std::string portal_words(std::string_view desktop_name, bool group) {
  // Matching ignores case. wlroots desktops are checked first, then KDE, Hyprland and GNOME, so a
  // name that contains two of them takes the earlier branch.
  const std::string desktop = text::ascii_lower(desktop_name);
  const std::string or_group = group ? ", or use the input group for push-to-talk." : ".";
  if (wlroots_desktop(desktop)) {
    return std::string("sway and the other wlroots desktops offer no global shortcuts portal") +
           (group ? ", so on this desktop the input group is the way to the hotkeys."
                  : ", so no key can reach Quorl on this desktop.");
  }
  if (desktop.find("kde") != std::string::npos) {
    return "KDE Plasma offers global shortcuts through its portal: install it (sudo apt install "
           "xdg-desktop-portal-kde) and log in again" +
           or_group;
  }
  if (desktop.find("hyprland") != std::string::npos) {
    return "Hyprland offers global shortcuts through its portal: install "
           "xdg-desktop-portal-hyprland and log in again" +
           or_group;
  }
  if (desktop.find("gnome") != std::string::npos) {
    return std::string("GNOME offers global shortcuts from version 48 on") +
           (group ? "; on an older GNOME the input group is the way to the hotkeys." : ".");
  }
  // Unknown desktops get the general list; when there are devices, the text starts "Use the input
  // group, or a desktop ...".
  return std::string(group ? "Use the input group, or a" : "A") +
         " desktop that offers the global shortcuts portal (KDE Plasma, Hyprland, GNOME 48 or "
         "later) lets the hotkeys work as toggles.";
}

}  // namespace

DeviceAccess look(const std::filesystem::path& dir) {
  DeviceAccess access;
  std::error_code ec;
  // A folder that cannot be opened sets ec and yields no entries, so the counts stay at zero and
  // devices reports no-input-devices.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.path().filename().string().starts_with("event")) continue;
    ++access.devices;
    // access() tests with the real user and group IDs, not the effective ones.
    if (::access(entry.path().c_str(), R_OK) == 0) ++access.readable;
  }
  // Without an input group, both group flags stay false.
  const group* input = ::getgrnam("input");
  if (input == nullptr) return access;
  const gid_t gid = input->gr_gid;
  const passwd* user = ::getpwuid(::getuid());
  if (user != nullptr) {
    // The user counts as listed when the group is their primary group or when the group names them
    // among its members.
    access.listed_in_group = user->pw_gid == gid;
    for (char** member = input->gr_mem; member != nullptr && *member != nullptr; ++member) {
      access.listed_in_group |= std::string_view(*member) == user->pw_name;
    }
  }
  // These are the running process's supplementary groups. A group joined after login shows in the
  // database but not here, and that gap is the input-group-not-active case.
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
  if (count > 0 && ::getgroups(count, groups.data()) == count) {
    access.in_group = std::ranges::find(groups, gid) != groups.end();
  }
  // getgroups may leave out the effective group ID, so it is checked separately.
  access.in_group |= ::getegid() == gid;
  return access;
}

// Cases are tried in order: devices exist but none is readable and the process lacks the group
// (joined but inactive comes before not joined); no devices; none readable despite the group; and
// last, some readable but no keyboard. For example, 5 devices, 0 readable, in_group false and
// listed true gives input-group-not-active.
Advice devices(const DeviceAccess& a) {
  if (a.devices > 0 && a.readable == 0 && !a.in_group) {
    if (a.listed_in_group) {
      return {"input-group-not-active",
              "You have joined the input group, but this login began before that: log out and "
              "back in, and push-to-talk can read the keyboard."};
    }
    return {"not-in-input-group",
            std::string("Push-to-talk reads the keyboard under /dev/input, and this user is not "
                        "in the input group that may: ") +
                kJoin + "."};
  }
  if (a.devices == 0) {
    return {"no-input-devices",
            "There are no input devices under /dev/input to read a keyboard from (a remote or "
            "virtual session has none), so push-to-talk cannot work here."};
  }
  if (a.readable == 0) {
    return {"no-readable-device",
            fmt::format("This user is in the input group, but none of the {} input devices under "
                        "/dev/input can be opened for reading: their group or mode keeps it out "
                        "(ls -l /dev/input shows them).",
                        a.devices)};
  }
  return {"no-keyboard",
          fmt::format("{} of the {} input devices under /dev/input can be read, but none of them "
                      "is a keyboard: plug one in, and push-to-talk starts with the next start "
                      "of Quorl.",
                      a.readable, a.devices)};
}

Advice without_portal(const DeviceAccess& access, std::string_view desktop) {
  Advice advice = devices(access);
  advice.reason += ", portal-missing";
  // The input-group alternative is offered only when there are devices to read.
  advice.text += " " + portal_words(desktop, access.devices > 0);
  return advice;
}

json::Ordered to_json(const Advice& advice) {
  json::Ordered j = json::Ordered::object();
  j["reason"] = advice.reason;
  j["text"] = advice.text;
  return j;
}

}  // namespace quorl::hotkey::advice
