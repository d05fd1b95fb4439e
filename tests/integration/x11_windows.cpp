/*
 * Queries the X server for the test display's windows. Each public function opens its own
 * connection through Display, finds the window by key and reads one property, attribute, image or
 * keymap from it. Display holds one xcb connection for its lifetime and makes each request a
 * blocking round trip: send, wait for the reply, free it. A missing connection or window gives
 * false, zero, an empty result or no value, never an error.
 */
#include "x11_windows.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace quorl::test {
namespace {

class Display {
 public:
  // With a null display name xcb reads DISPLAY from the environment; xcb_connect returns a
  // connection object even when it fails, so callers check ok() before any request.
  Display() : c_(xcb_connect(nullptr, nullptr)) {}
  ~Display() { xcb_disconnect(c_); }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  bool ok() const { return xcb_connection_has_error(c_) == 0; }
  xcb_connection_t* connection() const { return c_; }
  // Only the first screen's root is used, so windows on other screens are never found.
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

  // only_if_exists is 0, so the server creates the atom when it is new; a failed request gives
  // XCB_ATOM_NONE.
  xcb_atom_t atom(const char* name) const {
    auto* reply =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t out = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return out;
  }

  // The length is counted in 4-byte units, so at most 4096 bytes are read and a longer value is
  // cut short. Any type is accepted and its raw bytes are returned; a missing property or failed
  // request gives an empty string.
  std::string property_text(xcb_window_t w, xcb_atom_t property) const {
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    std::string out;
    if (reply != nullptr) {
      out.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                 static_cast<std::size_t>(xcb_get_property_value_length(reply)));
      std::free(reply);
    }
    return out;
  }

  std::string title(xcb_window_t w) const {
    // _NET_WM_NAME is preferred; WM_NAME is read only when it is empty, so a window with neither
    // has the title "".
    std::string out = property_text(w, atom("_NET_WM_NAME"));
    return out.empty() ? property_text(w, XCB_ATOM_WM_NAME) : out;
  }

  // The server lists children bottom to top in stacking order; a failed query gives no children.
  std::vector<xcb_window_t> children(xcb_window_t w) const {
    std::vector<xcb_window_t> out;
    auto* reply = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
    if (reply == nullptr) return out;
    const xcb_window_t* list = xcb_query_tree_children(reply);
    out.assign(list, list + xcb_query_tree_children_length(reply));
    std::free(reply);
    return out;
  }

  bool viewable(xcb_window_t w) const {
    auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
    const bool out = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return out;
  }

  // A labelled key ignores the title and compares WM_WINDOW_ROLE exactly; an unlabelled key
  // compares the whole title byte for byte.
  bool is(xcb_window_t w, const WindowKey& key) const {
    if (key.label.empty()) return title(w) == key.title;
    return property_text(w, atom("WM_WINDOW_ROLE")) == key.label;
  }

  // The client window: top level or inside a frame.
  std::optional<xcb_window_t> find(const WindowKey& key) const {
    // Only two levels are searched: each top-level window is checked before its own children, and
    // the first match in stacking order wins.
    for (const xcb_window_t top : children(root())) {
      if (is(top, key)) return top;
      for (const xcb_window_t inner : children(top)) {
        if (is(inner, key)) return inner;
      }
    }
    return std::nullopt;
  }

  // Waits for the server's answer: a connection that is closed at once after
  // its last request can be dropped by the server with that request unread
  // (it sees the hang-up first), and the window never gets the message.
  bool send_delete(xcb_window_t w) const {
    // An ICCCM WM_PROTOCOLS message carrying WM_DELETE_WINDOW, the same request a window manager
    // sends for the close button.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With no event mask and no propagation, the X protocol delivers the event to the client that
    // created the window.
    xcb_generic_error_t* error =
        xcb_request_check(c_, xcb_send_event_checked(c_, 0, w, XCB_EVENT_MASK_NO_EVENT,
                                                     reinterpret_cast<const char*>(&event)));
    // Both must hold: the request raised no error and the connection did not break while waiting.
    const bool sent = error == nullptr && xcb_connection_has_error(c_) == 0;
    std::free(error);
    return sent;
  }

  std::optional<xcb_window_t> active() const {
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root(), atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
        nullptr);
    std::optional<xcb_window_t> out;
    // A value of exactly 4 bytes is one window id; a missing or differently sized property gives
    // no value.
    if (reply != nullptr && xcb_get_property_value_length(reply) == 4) {
      out = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return out;
  }

 private:
  xcb_connection_t* c_;
};

}  // namespace

bool window_viewable(const WindowKey& key) {
  Display d;
  if (!d.ok()) return false;
  const auto window = d.find(key);
  // X reports VIEWABLE only when the window and all its ancestors are mapped.
  return window && d.viewable(*window);
}

std::optional<std::string> window_title(const WindowKey& key) {
  Display d;
  if (!d.ok()) return std::nullopt;
  const auto window = d.find(key);
  if (!window) return std::nullopt;
  return d.title(*window);
}

std::optional<std::pair<std::string, std::string>> window_class(const WindowKey& key) {
  Display d;
  if (!d.ok()) return std::nullopt;
  const auto window = d.find(key);
  if (!window) return std::nullopt;
  // Two strings, each ended by a NUL.
  const std::string names = d.property_text(*window, XCB_ATOM_WM_CLASS);
  // For "inst\0Cls\0", end is 4, rest becomes "Cls\0" and is cut to "Cls". Without any NUL the
  // whole text is the instance and the class is empty.
  const auto end = names.find('\0');
  if (end == std::string::npos) return std::pair{names, std::string()};
  std::string rest = names.substr(end + 1);
  if (const auto last = rest.find('\0'); last != std::string::npos) rest.resize(last);
  return std::pair{names.substr(0, end), rest};
}

bool request_close(const WindowKey& key) {
  Display d;
  if (!d.ok()) return false;
  const auto window = d.find(key);
  if (!window) return false;
  return d.send_delete(*window);
}

int window_colours(const WindowKey& key, int limit) {
  Display d;
  if (!d.ok()) return 0;
  const auto window = d.find(key);
  // Reading the image of an unmapped window fails, so the viewable check comes first.
  if (!window || !d.viewable(*window)) return 0;
  xcb_connection_t* c = d.connection();
  auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, *window), nullptr);
  if (geometry == nullptr) return 0;
  const auto width = geometry->width;
  const auto height = geometry->height;
  std::free(geometry);
  auto* image = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, *window, 0, 0, width, height, ~0U), nullptr);
  if (image == nullptr) return 0;
  // 24- and 32-bit visuals both come as 4 bytes a pixel.
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image)) / 4;
  const auto* pixels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
  std::unordered_set<std::uint32_t> seen;
  // Counting stops as soon as `limit` colours are seen, so the result never exceeds `limit`, and a
  // limit of 0 or less gives 0.
  for (std::size_t i = 0; i < length && static_cast<int>(seen.size()) < limit; ++i) {
    // The top byte is dropped so that the alpha or padding byte of a pixel does not split one
    // colour in two.
    seen.insert(pixels[i] & 0xffffffU);
  }
  std::free(image);
  return static_cast<int>(seen.size());
}

std::optional<std::array<int, 3>> screen_colour_in(const WindowKey& key, int x, int y) {
  Display d;
  if (!d.ok()) return std::nullopt;
  const auto window = d.find(key);
  if (!window || !d.viewable(*window)) return std::nullopt;
  xcb_connection_t* c = d.connection();
  auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, *window), nullptr);
  if (geometry == nullptr) return std::nullopt;
  // A negative coordinate counts from the far edge: with a width of 200, x = -1 gives 199.
  const int px = x >= 0 ? x : geometry->width + x;
  const int py = y >= 0 ? y : geometry->height + y;
  std::free(geometry);
  auto* at = xcb_translate_coordinates_reply(
      c,
      xcb_translate_coordinates(c, *window, d.root(), static_cast<std::int16_t>(px),
                                static_cast<std::int16_t>(py)),
      nullptr);
  if (at == nullptr) return std::nullopt;
  const auto rx = at->dst_x;
  const auto ry = at->dst_y;
  std::free(at);
  auto* image = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d.root(), rx, ry, 1, 1, ~0U), nullptr);
  if (image == nullptr) return std::nullopt;
  std::uint32_t pixel = 0;
  // A reply shorter than 4 bytes leaves the pixel at 0, giving {0, 0, 0}.
  if (xcb_get_image_data_length(image) >= 4) {
    std::memcpy(&pixel, xcb_get_image_data(image), sizeof pixel);
  }
  std::free(image);
  return std::array<int, 3>{static_cast<int>((pixel >> 16) & 0xff),
                            static_cast<int>((pixel >> 8) & 0xff), static_cast<int>(pixel & 0xff)};
}

std::vector<int> keys_down() {
  Display d;
  std::vector<int> down;
  if (!d.ok()) return down;
  xcb_query_keymap_reply_t* reply =
      xcb_query_keymap_reply(d.connection(), xcb_query_keymap(d.connection()), nullptr);
  if (reply == nullptr) return down;
  // The keymap holds one bit per keycode in 32 bytes, and X keycodes run from 8 to 255. For
  // example, keycode 38 is bit 6 of byte 4.
  for (int code = 8; code < 256; ++code) {
    if ((reply->keys[code / 8] & (1 << (code % 8))) != 0) down.push_back(code);
  }
  std::free(reply);
  return down;
}

std::optional<std::string> active_window_title() {
  Display d;
  if (!d.ok()) return std::nullopt;
  const auto active = d.active();
  // A property that holds XCB_WINDOW_NONE means that no window is active.
  if (!active || *active == XCB_WINDOW_NONE) return std::nullopt;
  return d.title(*active);
}

bool active_window_is(const WindowKey& key) {
  Display d;
  if (!d.ok()) return false;
  const auto active = d.active();
  return active && *active != XCB_WINDOW_NONE && d.is(*active, key);
}

}  // namespace quorl::test
