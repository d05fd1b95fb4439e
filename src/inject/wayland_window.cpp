#include "inject/wayland_window.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <wayland-client.h>

#include "core/env.hpp"
#include "inject/terminals.hpp"

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace quorl::inject::wayland {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kToplevelManager = "zwlr_foreign_toplevel_manager_v1";
constexpr std::uint32_t kToplevelVersion = 3;

struct Toplevel {
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  std::string app_id;
  bool activated = false;
};

struct Look {
  Desktop desktop;
  std::uint32_t manager_name = 0;
  std::uint32_t manager_version = 0;
  std::vector<std::unique_ptr<Toplevel>> toplevels;
  bool synced = false;
  wl_callback* pending = nullptr;  // the sync still unanswered
};

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto* look = static_cast<Look*>(data);
  look->desktop.globals.insert(interface);
  if (std::strcmp(interface, kToplevelManager) == 0) {
    look->manager_name = name;
    look->manager_version = std::min(version, kToplevelVersion);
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

void on_sync(void* data, wl_callback* callback, std::uint32_t) {
  auto* look = static_cast<Look*>(data);
  look->synced = true;
  look->pending = nullptr;
  wl_callback_destroy(callback);
}

const wl_callback_listener kSync{on_sync};

// A round trip that gives up at the deadline: a compositor that stops
// answering must not hold a paste.
Status round_trip(wl_display* display, Look& look, Clock::time_point deadline) {
  look.synced = false;
  look.pending = wl_display_sync(display);
  wl_callback_add_listener(look.pending, &kSync, &look);
  while (!look.synced) {
    if (wl_display_dispatch_pending(display) < 0)
      return fail("The compositor closed the connection");
    if (look.synced) break;
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) {
        return fail("The compositor closed the connection");
      }
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return fail("The compositor closed the connection");
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      wl_display_cancel_read(display);
      return fail("The compositor did not answer in time");
    }
    pollfd ready{wl_display_get_fd(display), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled <= 0) {
      wl_display_cancel_read(display);
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0) return fail("{}", std::strerror(errno));
      continue;
    }
    if (wl_display_read_events(display) < 0) return fail("The compositor closed the connection");
  }
  return {};
}

}  // namespace

Result<Desktop> look(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // A Wayland session names its compositor; without a name libwayland
  // would guess one (and complain on standard error).
  const auto named = env::get("WAYLAND_DISPLAY");
  const auto handed = env::get("WAYLAND_SOCKET");
  if ((!named || named->empty()) && (!handed || handed->empty())) {
    return fail("No Wayland compositor to connect to");
  }
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return fail("No Wayland compositor to connect to");
  Look look;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &look);
  zwlr_foreign_toplevel_manager_v1* manager = nullptr;
  Status read = round_trip(display, look, deadline);
  if (read && look.manager_name != 0) {
    look.desktop.lists_toplevels = true;
    manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wl_registry_bind(registry, look.manager_name, &zwlr_foreign_toplevel_manager_v1_interface,
                         look.manager_version));
    zwlr_foreign_toplevel_manager_v1_add_listener(manager, &kManager, &look);
    // The first trip brings the toplevels, the second what each of them
    // says of itself.
    read = round_trip(display, look, deadline);
    if (read) read = round_trip(display, look, deadline);
  }
  for (const auto& toplevel : look.toplevels) {
    if (toplevel->activated && !look.desktop.active_app_id) {
      look.desktop.active_app_id = toplevel->app_id;
    }
    zwlr_foreign_toplevel_handle_v1_destroy(toplevel->handle);
  }
  if (manager != nullptr) zwlr_foreign_toplevel_manager_v1_destroy(manager);
  if (look.pending != nullptr) wl_callback_destroy(look.pending);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!read) return std::unexpected(read.error());
  return std::move(look.desktop);
}

bool offers_virtual_keyboard(const Desktop& desktop) {
  return desktop.globals.contains("zwp_virtual_keyboard_manager_v1");
}

std::optional<bool> focused_is_terminal(std::chrono::milliseconds limit) {
  auto desktop = look(limit);
  if (!desktop || !desktop->active_app_id) return std::nullopt;
  terminals::WindowIdentity window;
  window.app_id = *desktop->active_app_id;
  return terminals::is_terminal(window);
}

}  // namespace quorl::inject::wayland
