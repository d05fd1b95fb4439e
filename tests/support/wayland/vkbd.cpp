// A keyboard for a headless Wayland desktop that has no input device: a
// client of the virtual-keyboard protocol with the plain "us" keymap, which
// gives the seat a keyboard (so windows get the keyboard focus at all) and
// presses chords when asked, as a user would. Machines without uinput have
// no other way to press keys into native Wayland windows; wtype sends a
// keymap of its own with every call, and a GTK 3 entry then ignores its
// Ctrl+V, while this keymap stays the same for the whole run. KWin offers
// no virtual keyboard; there the keys go through its fake-input protocol
// (granted to this program by the test desktop), in KWin's own keymap.
//
//   quorl_test_vkbd DIR
//
// makes the FIFOs DIR/cmd and DIR/ack, prints "ready" once the keyboard is
// on the seat, and then serves one command a line written to DIR/cmd,
// answering each on DIR/ack once the compositor has taken its keys:
//
//   key ctrl+shift+v     press the keys in order, release them in reverse -> ok
//
// It ends when its standard input closes.
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "fake-input-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace {

wl_seat* seat = nullptr;
zwp_virtual_keyboard_manager_v1* manager = nullptr;
org_kde_kwin_fake_input* fake_input = nullptr;
constexpr uint32_t kFakeInputKeys = 4;  // the version with keyboard_key

void on_global(void*, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && seat == nullptr) {
    seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 &&
             version >= kFakeInputKeys) {
    fake_input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, kFakeInputKeys));
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry{on_global, on_global_remove};

struct Key {
  const char* name;
  uint32_t code;      // Linux input-event code
  uint32_t modifier;  // its bit in the us keymap's modifier mask, 0: none
};
constexpr Key kKeys[] = {
    {"ctrl", 29, 1u << 2}, {"shift", 42, 1u << 0}, {"alt", 56, 1u << 3}, {"a", 30, 0},
    {"c", 46, 0},          {"v", 47, 0},           {"insert", 110, 0},   {"enter", 28, 0},
};

const Key* key_named(const std::string& name) {
  for (const Key& key : kKeys) {
    if (name == key.name) return &key;
  }
  return nullptr;
}

uint32_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

// The keys of a chord such as "ctrl+shift+v"; none when one is unknown.
std::vector<const Key*> chord_keys(const std::string& chord) {
  std::vector<const Key*> keys;
  for (std::size_t at = 0; at <= chord.size();) {
    const auto plus = std::min(chord.find('+', at), chord.size());
    const Key* key = key_named(chord.substr(at, plus - at));
    if (key == nullptr) return {};
    keys.push_back(key);
    at = plus + 1;
  }
  return keys;
}

bool press_chord(wl_display* display, zwp_virtual_keyboard_v1* keyboard, const std::string& chord) {
  const std::vector<const Key*> keys = chord_keys(chord);
  if (keys.empty()) return false;
  uint32_t mods = 0;
  for (const Key* key : keys) {
    zwp_virtual_keyboard_v1_key(keyboard, now_ms(), key->code, WL_KEYBOARD_KEY_STATE_PRESSED);
    if (key->modifier != 0) {
      mods |= key->modifier;
      zwp_virtual_keyboard_v1_modifiers(keyboard, mods, 0, 0, 0);
    }
  }
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    zwp_virtual_keyboard_v1_key(keyboard, now_ms(), (*it)->code, WL_KEYBOARD_KEY_STATE_RELEASED);
    if ((*it)->modifier != 0) {
      mods &= ~(*it)->modifier;
      zwp_virtual_keyboard_v1_modifiers(keyboard, mods, 0, 0, 0);
    }
  }
  return wl_display_roundtrip(display) >= 0;
}

// KWin keeps the modifiers' state itself from the keys it is given.
bool press_fake_chord(wl_display* display, const std::string& chord) {
  const std::vector<const Key*> keys = chord_keys(chord);
  if (keys.empty()) return false;
  for (const Key* key : keys) {
    org_kde_kwin_fake_input_keyboard_key(fake_input, key->code, WL_KEYBOARD_KEY_STATE_PRESSED);
  }
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    org_kde_kwin_fake_input_keyboard_key(fake_input, (*it)->code, WL_KEYBOARD_KEY_STATE_RELEASED);
  }
  return wl_display_roundtrip(display) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorl_test_vkbd DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string cmd_path = dir + "/cmd";
  const std::string ack_path = dir + "/ack";
  if (mkfifo(cmd_path.c_str(), 0600) != 0 || mkfifo(ack_path.c_str(), 0600) != 0) {
    std::perror("mkfifo");
    return 1;
  }
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "quorl_test_vkbd: no compositor\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, nullptr);
  wl_display_roundtrip(display);
  if (seat == nullptr || (manager == nullptr && fake_input == nullptr)) {
    std::fprintf(stderr, "quorl_test_vkbd: no seat, no virtual keyboard and no fake input\n");
    return 1;
  }
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  if (manager != nullptr) {
    keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    if (text == nullptr) {
      std::fprintf(stderr, "quorl_test_vkbd: no us keymap\n");
      return 1;
    }
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("quorl-test-keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != static_cast<ssize_t>(size)) {
      std::perror("keymap");
      return 1;
    }
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<uint32_t>(size));
  } else {
    org_kde_kwin_fake_input_authenticate(fake_input, "Quorl tests", "pressing keys");
  }
  wl_display_roundtrip(display);
  std::printf("ready\n");
  std::fflush(stdout);

  // Standard input closing ends the run; the commands come through the FIFO.
  std::thread([] {
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    _exit(0);
  }).detach();

  for (;;) {
    FILE* in = std::fopen(cmd_path.c_str(), "r");
    if (in == nullptr) return 1;
    char line[256];
    while (std::fgets(line, sizeof line, in) != nullptr) {
      std::string command(line);
      while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
        command.pop_back();
      }
      std::string answer = "error unknown command";
      if (command.rfind("key ", 0) == 0) {
        const std::string chord = command.substr(4);
        const bool pressed = keyboard != nullptr ? press_chord(display, keyboard, chord)
                                                 : press_fake_chord(display, chord);
        answer = pressed ? "ok" : "error bad chord";
      }
      FILE* out = std::fopen(ack_path.c_str(), "w");
      if (out == nullptr) return 1;
      std::fprintf(out, "%s\n", answer.c_str());
      std::fclose(out);
    }
    std::fclose(in);
  }
}
