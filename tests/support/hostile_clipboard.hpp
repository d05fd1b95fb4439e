/*
 * Runs a CLIPBOARD owner on its own X connection and thread. The constructor creates a 1x1
 * input-only window, interns CLIPBOARD, TARGETS, INCR and one quorl-test/form-N atom per form,
 * takes CLIPBOARD, and starts serve. serve lists TARGETS plus the forms, answers each form after
 * per_form with form_bytes of 'x' or, when trickling, with an INCR transfer of one byte per step,
 * and refuses every other target. The destructor sets stop_, joins the thread, and only then
 * disconnects, because serve uses the connection until it returns.
 */
#pragma once
// A clipboard owner on the test's X display that hands its forms over
// badly, as some applications do: slowly, in one-byte parts, or far too
// much of it. It owns CLIPBOARD from its start and serves it on a thread of
// its own until it ends.
#include <fmt/format.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorl::test {

using namespace std::chrono_literals;

// A clipboard owner that hands its forms over badly: slowly, in one-byte
// parts, or far too much of it.
struct Hostility {
  // With forms = 3, the TARGETS answer lists four atoms.
  int forms = 1;                          // offered beside TARGETS
  std::chrono::milliseconds per_form{0};  // before each form's answer
  std::size_t form_bytes = 16;
  // The 20 s are counted once from the start of serve, not from each form's request.
  bool trickle = false;  // each form in one-byte INCR parts, for 20 s
};

class HostileOwner {
 public:
  explicit HostileOwner(Hostility how) : how_(how), c_(xcb_connect(nullptr, nullptr)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    for (int i = 0; i < how_.forms; ++i)
      forms_.push_back(atom(fmt::format("quorl-test/form-{}", i)));
    xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
    // This round trip returns only after the server has handled the queued requests, so the
    // ownership is in place when the constructor returns.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileOwner() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }
  bool owns() {
    // Uses a connection of its own so that the c_ connection read by the serve thread is left
    // alone.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    auto* got = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr);
    const bool ours = got != nullptr && got->owner == window_;
    std::free(got);
    xcb_disconnect(c);
    return ours;
  }
  // Forms whose answer it has begun.
  int served() const { return served_; }

 private:
  xcb_atom_t atom(const std::string& name) {
    auto* got = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t a = got->atom;
    std::free(got);
    return a;
  }
  // The owner's own slowness, cut short when the test ends.
  void dawdle(std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }
  void answer(const xcb_selection_request_event_t& request, bool given) {
    xcb_selection_notify_event_t note{};
    note.response_type = XCB_SELECTION_NOTIFY;
    note.time = request.time;
    note.requestor = request.requestor;
    note.selection = request.selection;
    note.target = request.target;
    // A property of None tells the requestor that the conversion was refused.
    note.property = given ? request.property : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&note));
    xcb_flush(c_);
  }
  void serve() {
    std::optional<xcb_selection_request_event_t> trickling;
    const auto trickle_end = std::chrono::steady_clock::now() + 20s;
    while (!stop_) {
      auto* event = xcb_poll_for_event(c_);
      if (event == nullptr) {
        // Waits at most 20 ms, so stop_ is noticed within about that time.
        pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
        ::poll(&fd, 1, 20);
        continue;
      }
      // The mask clears the bit that marks events sent through SendEvent.
      const std::uint8_t kind = event->response_type & 0x7F;
      if (kind == XCB_PROPERTY_NOTIFY && trickling) {
        const auto change = *reinterpret_cast<xcb_property_notify_event_t*>(event);
        // Under INCR, the requestor deleting the property asks for the next part. Before
        // trickle_end each deletion gets one 'x'; after it, a zero-length part ends the transfer
        // and trickling is cleared.
        if (change.window == trickling->requestor && change.atom == trickling->property &&
            change.state == XCB_PROPERTY_DELETE) {
          const bool more = std::chrono::steady_clock::now() < trickle_end;
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, trickling->requestor, trickling->property,
                              XCB_ATOM_STRING, 8, more ? 1 : 0, "x");
          xcb_flush(c_);
          if (!more) trickling.reset();
        }
      }
      if (kind == XCB_SELECTION_REQUEST) {
        const auto request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
        const auto form = std::find(forms_.begin(), forms_.end(), request.target);
        if (request.target == targets_) {
          std::vector<xcb_atom_t> list{targets_};
          list.insert(list.end(), forms_.begin(), forms_.end());
          // The list is written as 32-bit atoms, with TARGETS itself first.
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                              XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(list.size()),
                              list.data());
          answer(request, true);
        } else if (form != forms_.end()) {
          // Counted before the delay, so served() includes forms whose answer is still being held
          // back.
          ++served_;
          // The delay runs on the serving thread, so every other request waits behind it as well.
          dawdle(how_.per_form);
          if (how_.trickle) {
            const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            // Selects PropertyChange on the requestor's window so its property deletions reach
            // this connection.
            xcb_change_window_attributes(c_, request.requestor, XCB_CW_EVENT_MASK, &mask);
            // Announces 1 << 20 = 1048576 bytes as the INCR size.
            const std::uint32_t size = 1 << 20;
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                                incr_, 32, 1, &size);
            // Only one trickling transfer is tracked; a later form request replaces it.
            trickling = request;
          } else {
            // With form_bytes = 16, the requestor receives 16 'x' bytes as an 8-bit STRING.
            const std::string bytes(how_.form_bytes, 'x');
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                                XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(bytes.size()),
                                bytes.data());
          }
          answer(request, true);
        } else {
          answer(request, false);
        }
      }
      std::free(event);
    }
  }

  const Hostility how_;
  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, targets_ = 0, incr_ = 0;
  std::vector<xcb_atom_t> forms_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

}  // namespace quorl::test
