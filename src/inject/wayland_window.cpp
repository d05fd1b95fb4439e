#include "inject/wayland_window.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <wayland-client.h>

#include "core/env.hpp"
#include "inject/terminals.hpp"

#include "plasma-window-management-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace quorl::inject::wayland {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kToplevelManager = "zwlr_foreign_toplevel_manager_v1";
constexpr std::uint32_t kToplevelVersion = 3;
// KWin's own listing. Version 4 is the first whose windows can be destroyed
// (older ones are only forgotten); 16 adds the XWayland windows' resource name.
constexpr const char* kPlasmaManager = "org_kde_plasma_window_management";
constexpr std::uint32_t kPlasmaOldest = 4;
constexpr std::uint32_t kPlasmaVersion = 16;
constexpr std::uint32_t kPlasmaWithUuid = 13;

// A window as either protocol describes it.
struct Toplevel {
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  org_kde_plasma_window* plasma = nullptr;
  std::string app_id;
  std::string resource_name;
  std::optional<int> pid;
  bool activated = false;
};

struct Look {
  Desktop desktop;
  std::uint32_t manager_name = 0;
  std::uint32_t manager_version = 0;
  std::uint32_t plasma_name = 0;
  std::uint32_t plasma_version = 0;
  org_kde_plasma_window_management* plasma = nullptr;
  std::vector<std::unique_ptr<Toplevel>> toplevels;
};

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto* look = static_cast<Look*>(data);
  look->desktop.globals.insert(interface);
  if (std::strcmp(interface, kToplevelManager) == 0) {
    look->manager_name = name;
    look->manager_version = std::min(version, kToplevelVersion);
  } else if (std::strcmp(interface, kPlasmaManager) == 0 && version >= kPlasmaOldest) {
    look->plasma_name = name;
    look->plasma_version = std::min(version, kPlasmaVersion);
  }
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistry{on_global, on_global_remove};

void on_title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
  static_cast<Toplevel*>(data)->app_id = app_id != nullptr ? app_id : "";
}
void on_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void on_state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
  auto* toplevel = static_cast<Toplevel*>(data);
  toplevel->activated = false;
  const auto* begin = static_cast<const std::uint32_t*>(states->data);
  const auto* end = begin + states->size / sizeof(std::uint32_t);
  toplevel->activated =
      std::find(begin, end, std::uint32_t{ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED}) != end;
}
void on_done(void*, zwlr_foreign_toplevel_handle_v1*) {}
void on_closed(void* data, zwlr_foreign_toplevel_handle_v1*) {
  auto* toplevel = static_cast<Toplevel*>(data);
  toplevel->activated = false;
}
void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

const zwlr_foreign_toplevel_handle_v1_listener kHandle{on_title, on_app_id, on_output, on_output,
                                                       on_state, on_done,   on_closed, on_parent};

void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                 zwlr_foreign_toplevel_handle_v1* handle) {
  auto* look = static_cast<Look*>(data);
  auto toplevel = std::make_unique<Toplevel>();
  toplevel->handle = handle;
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandle, toplevel.get());
  look->toplevels.push_back(std::move(toplevel));
}
void on_finished(void*, zwlr_foreign_toplevel_manager_v1*) {}

const zwlr_foreign_toplevel_manager_v1_listener kManager{on_toplevel, on_finished};

// KWin's windows: only what says which one is active and what it is.
void on_plasma_title(void*, org_kde_plasma_window*, const char*) {}
void on_plasma_app_id(void* data, org_kde_plasma_window*, const char* app_id) {
  static_cast<Toplevel*>(data)->app_id = app_id != nullptr ? app_id : "";
}
void on_plasma_state(void* data, org_kde_plasma_window*, std::uint32_t flags) {
  static_cast<Toplevel*>(data)->activated =
      (flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE) != 0;
}
void on_plasma_desktop(void*, org_kde_plasma_window*, std::int32_t) {}
void on_plasma_icon_name(void*, org_kde_plasma_window*, const char*) {}
void on_plasma_unmapped(void* data, org_kde_plasma_window*) {
  static_cast<Toplevel*>(data)->activated = false;
}
void on_plasma_nothing(void*, org_kde_plasma_window*) {}
void on_plasma_parent(void*, org_kde_plasma_window*, org_kde_plasma_window*) {}
void on_plasma_geometry(void*, org_kde_plasma_window*, std::int32_t, std::int32_t, std::uint32_t,
                        std::uint32_t) {}
void on_plasma_pid(void* data, org_kde_plasma_window*, std::uint32_t pid) {
  if (pid != 0) static_cast<Toplevel*>(data)->pid = static_cast<int>(pid);
}
void on_plasma_string(void*, org_kde_plasma_window*, const char*) {}
void on_plasma_menu(void*, org_kde_plasma_window*, const char*, const char*) {}
void on_plasma_resource_name(void* data, org_kde_plasma_window*, const char* name) {
  static_cast<Toplevel*>(data)->resource_name = name != nullptr ? name : "";
}

const org_kde_plasma_window_listener kPlasmaWindow{
    on_plasma_title,        on_plasma_app_id,   on_plasma_state,   on_plasma_desktop,
    on_plasma_icon_name,    on_plasma_unmapped, on_plasma_nothing, on_plasma_parent,
    on_plasma_geometry,     on_plasma_nothing,  on_plasma_pid,     on_plasma_string,
    on_plasma_string,       on_plasma_menu,     on_plasma_string,  on_plasma_string,
    on_plasma_resource_name};

void add_plasma_window(Look& look, org_kde_plasma_window* window) {
  auto toplevel = std::make_unique<Toplevel>();
  toplevel->plasma = window;
  org_kde_plasma_window_add_listener(window, &kPlasmaWindow, toplevel.get());
  look.toplevels.push_back(std::move(toplevel));
}

void on_show_desktop(void*, org_kde_plasma_window_management*, std::uint32_t) {}
// Older KWins name their windows by number only; from version 13 on every
// window comes with its uuid too, and is asked for by that.
void on_plasma_window(void* data, org_kde_plasma_window_management* manager, std::uint32_t id) {
  auto* look = static_cast<Look*>(data);
  if (look->plasma_version >= kPlasmaWithUuid) return;
  add_plasma_window(*look, org_kde_plasma_window_management_get_window(manager, id));
}
void on_stacking(void*, org_kde_plasma_window_management*, wl_array*) {}
void on_stacking_uuid(void*, org_kde_plasma_window_management*, const char*) {}
void on_plasma_window_uuid(void* data, org_kde_plasma_window_management* manager, std::uint32_t,
                           const char* uuid) {
  add_plasma_window(*static_cast<Look*>(data),
                    org_kde_plasma_window_management_get_window_by_uuid(manager, uuid));
}

const org_kde_plasma_window_management_listener kPlasmaManagerListener{
    on_show_desktop, on_plasma_window, on_stacking, on_stacking_uuid, on_plasma_window_uuid};

// The answer to one sync; the callback is destroyed by whoever sees it last.
struct Sync {
  bool done = false;
  wl_callback* pending = nullptr;
};

void on_sync(void* data, wl_callback* callback, std::uint32_t) {
  auto* sync = static_cast<Sync*>(data);
  sync->done = true;
  sync->pending = nullptr;
  wl_callback_destroy(callback);
}

const wl_callback_listener kSync{on_sync};

}  // namespace

Status round_trip(wl_display* display, Clock::time_point deadline) {
  Sync sync;
  sync.pending = wl_display_sync(display);
  wl_callback_add_listener(sync.pending, &kSync, &sync);
  const auto outcome = [&](Status status) {
    if (sync.pending != nullptr) wl_callback_destroy(sync.pending);
    return status;
  };
  while (!sync.done) {
    if (wl_display_dispatch_pending(display) < 0) {
      return outcome(fail("The compositor closed the connection"));
    }
    if (sync.done) break;
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) {
        return outcome(fail("The compositor closed the connection"));
      }
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return outcome(fail("The compositor closed the connection"));
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      wl_display_cancel_read(display);
      return outcome(fail("The compositor did not answer in time"));
    }
    pollfd ready{wl_display_get_fd(display), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled <= 0) {
      wl_display_cancel_read(display);
      if (polled < 0 && errno != EINTR) return outcome(fail("{}", std::strerror(errno)));
      continue;
    }
    if (wl_display_read_events(display) < 0) {
      return outcome(fail("The compositor closed the connection"));
    }
  }
  return outcome({});
}

Result<Desktop> look(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // A Wayland session names its compositor; without a name libwayland
  // would guess one (and complain on standard error).
  const auto named = env::get("WAYLAND_DISPLAY");
  const auto handed = env::get("WAYLAND_SOCKET");
  if ((!named || named->empty()) && (!handed || handed->empty())) {
    return std::unexpected(std::string(kNoCompositor));
  }
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return std::unexpected(std::string(kNoCompositor));
  Look look;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &look);
  zwlr_foreign_toplevel_manager_v1* manager = nullptr;
  Status read = round_trip(display, deadline);
  // One listing is enough; the wlroots one where both are offered.
  if (read && look.manager_name != 0) {
    look.desktop.lists_toplevels = true;
    look.desktop.lister = kToplevelManager;
    manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wl_registry_bind(registry, look.manager_name, &zwlr_foreign_toplevel_manager_v1_interface,
                         look.manager_version));
    zwlr_foreign_toplevel_manager_v1_add_listener(manager, &kManager, &look);
  } else if (read && look.plasma_name != 0) {
    look.desktop.lists_toplevels = true;
    look.desktop.lister = kPlasmaManager;
    look.plasma = static_cast<org_kde_plasma_window_management*>(
        wl_registry_bind(registry, look.plasma_name, &org_kde_plasma_window_management_interface,
                         look.plasma_version));
    org_kde_plasma_window_management_add_listener(look.plasma, &kPlasmaManagerListener, &look);
  }
  if (read && look.desktop.lists_toplevels) {
    // The first trip brings the windows, the second what each of them
    // says of itself.
    read = round_trip(display, deadline);
    if (read) read = round_trip(display, deadline);
  }
  for (const auto& toplevel : look.toplevels) {
    if (toplevel->activated && !look.desktop.active_app_id) {
      look.desktop.active_app_id = toplevel->app_id;
      look.desktop.active_resource_name = toplevel->resource_name;
      look.desktop.active_pid = toplevel->pid;
    }
    if (toplevel->handle != nullptr) zwlr_foreign_toplevel_handle_v1_destroy(toplevel->handle);
    if (toplevel->plasma != nullptr) org_kde_plasma_window_destroy(toplevel->plasma);
  }
  if (manager != nullptr) zwlr_foreign_toplevel_manager_v1_destroy(manager);
  if (look.plasma != nullptr) org_kde_plasma_window_management_destroy(look.plasma);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!read) return std::unexpected(read.error());
  return std::move(look.desktop);
}

bool offers_virtual_keyboard(const Desktop& desktop) {
  return desktop.globals.contains("zwp_virtual_keyboard_manager_v1");
}

bool is_kwin(const Desktop& desktop) {
  // Plasma's shell protocol, which KWin offers every client.
  return desktop.globals.contains("org_kde_plasma_shell");
}

terminals::WindowIdentity active_window(const Desktop& desktop) {
  terminals::WindowIdentity window;
  window.app_id = desktop.active_app_id.value_or("");
  window.instance = desktop.active_resource_name;
  if (desktop.active_pid) {
    // The program behind the window: a terminal started under an app_id of
    // the user's choosing (foot --app-id) is still that terminal.
    std::error_code ec;
    const auto exe =
        std::filesystem::read_symlink(fmt::format("/proc/{}/exe", *desktop.active_pid), ec);
    if (!ec) window.program = exe.filename().string();
  }
  return window;
}

std::optional<bool> focused_is_terminal(std::chrono::milliseconds limit) {
  auto desktop = look(limit);
  if (!desktop || !desktop->active_app_id) return std::nullopt;
  return terminals::is_terminal(active_window(*desktop));
}

}  // namespace quorl::inject::wayland
