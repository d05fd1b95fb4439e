// A small GTK window for desktop tests: an entry, a button and a VTE
// terminal. It is driven over standard input, one command a line, and
// answers each on standard output with one line:
//
//   focus entry|button|terminal|deaf  present the window, focus the widget -> ok
//   text                          the entry's text, hex-encoded          -> text <hex>
//   deaf                          the text of the entry that never pastes -> deaf <hex>
//   offer <hex> <file>            the clipboard offers the text and the file's
//                                 bytes as image/png (until another takes it) -> ok
//   copy-on-change <hex>          the entry's next change copies the text -> ok
//   set <hex>                     replace the entry's text               -> ok
//   select                        select all of the entry's text         -> ok
//   terminal                      bytes the terminal sent to its child   -> terminal <hex>
//   changed entry|terminal        when the entry last changed or the terminal
//                                 last sent bytes, in microseconds since
//                                 1970 (0: never)                        -> changed <n>
//   quit                                                                 -> bye
//
// "ready" is printed once the window is on screen with the entry focused.
// Ctrl+Shift+V in the terminal pastes the clipboard, as terminals do.
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <vte/vte.h>

#include "hex.hpp"

#include <cstdio>
#include <optional>
#include <string>

namespace {

using namespace quorl::test;

GtkWidget* window = nullptr;
GtkWidget* entry = nullptr;
GtkWidget* button = nullptr;
GtkWidget* terminal = nullptr;
GtkWidget* deaf = nullptr;  // an entry that never asks for the clipboard
std::string terminal_input;
// The system clock's microseconds at the last change, for a test to compare
// with when another program said it was done.
gint64 entry_changed_us = 0;
gint64 terminal_changed_us = 0;
bool announced = false;
std::string offered_text;
std::string offered_image;
std::optional<std::string> copy_on_change;

enum Offered : guint { kOfferedText, kOfferedImage };

void serve_offer(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  if (info == kOfferedText) {
    gtk_selection_data_set_text(data, offered_text.data(), static_cast<gint>(offered_text.size()));
  } else {
    gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8,
                           reinterpret_cast<const guchar*>(offered_image.data()),
                           static_cast<gint>(offered_image.size()));
  }
}

void offer(const std::string& text, const std::string& image_file) {
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(image_file.c_str(), &bytes, &size, nullptr)) return;
  offered_image.assign(bytes, size);
  g_free(bytes);
  offered_text = text;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kOfferedText);
  gtk_target_list_add(list, gdk_atom_intern_static_string("image/png"), 0, kOfferedImage);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets,
                              static_cast<guint>(count), serve_offer, nullptr, nullptr);
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
}

void refuse_paste(GtkEntry* widget, gpointer) {
  g_signal_stop_emission_by_name(widget, "paste-clipboard");
}

void on_entry_changed(GtkEditable*, gpointer) {
  entry_changed_us = g_get_real_time();
  if (!copy_on_change) return;
  const std::string text = *copy_on_change;
  copy_on_change.reset();
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                         static_cast<gint>(text.size()));
}

void answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void focus(GtkWidget* widget) {
  // Presented at the server's time of now: with no window manager the X
  // server ignores a focus request stamped before the last focus change, and
  // GTK would stamp it with our own last input, older than another client's
  // taking the focus.
  guint32 now = GDK_CURRENT_TIME;
  if (GdkWindow* w = gtk_widget_get_window(window); w != nullptr && GDK_IS_X11_WINDOW(w)) {
    now = gdk_x11_get_server_time(w);
  }
  gtk_window_present_with_time(GTK_WINDOW(window), now);
  gtk_widget_grab_focus(widget);
}

std::string run_command(const std::string& line) {
  if (line == "focus entry") return focus(entry), "ok";
  if (line == "focus button") return focus(button), "ok";
  if (line == "focus terminal") return focus(terminal), "ok";
  if (line == "focus deaf") return focus(deaf), "ok";
  if (line == "deaf") return "deaf " + hex::encode(gtk_entry_get_text(GTK_ENTRY(deaf)));
  if (line.rfind("offer ", 0) == 0) {
    const auto space = line.find(' ', 6);
    offer(hex::decode(line.substr(6, space - 6)), line.substr(space + 1));
    return "ok";
  }
  if (line.rfind("copy-on-change ", 0) == 0) {
    copy_on_change = hex::decode(line.substr(15));
    return "ok";
  }
  if (line == "text") return "text " + hex::encode(gtk_entry_get_text(GTK_ENTRY(entry)));
  if (line.rfind("set ", 0) == 0) {
    gtk_entry_set_text(GTK_ENTRY(entry), hex::decode(line.substr(4)).c_str());
    return "ok";
  }
  if (line == "select") {
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
    return "ok";
  }
  if (line == "terminal") return "terminal " + hex::encode(terminal_input);
  if (line == "changed entry") return "changed " + std::to_string(entry_changed_us);
  if (line == "changed terminal") return "changed " + std::to_string(terminal_changed_us);
  if (line == "quit") {
    gtk_main_quit();
    return "bye";
  }
  return "error unknown command";
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
  if ((condition & G_IO_IN) != 0) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && line != nullptr) {
      std::string command(line, length);
      g_free(line);
      while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
        command.pop_back();
      }
      answer(run_command(command));
      return G_SOURCE_CONTINUE;
    }
    g_free(line);
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  }
  // The test went away: so do we.
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void on_commit(VteTerminal*, gchar* text, guint size, gpointer) {
  terminal_input.append(text, size);
  terminal_changed_us = g_get_real_time();
}

gboolean on_terminal_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) &&
      (event->keyval == GDK_KEY_V || event->keyval == GDK_KEY_v)) {
    vte_terminal_paste_clipboard(VTE_TERMINAL(terminal));
    return TRUE;
  }
  if (mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) &&
      (event->keyval == GDK_KEY_C || event->keyval == GDK_KEY_c)) {
    vte_terminal_copy_clipboard_format(VTE_TERMINAL(terminal), VTE_FORMAT_TEXT);
    return TRUE;
  }
  return FALSE;
}

gboolean announce_when_focused(gpointer) {
  if (announced) return G_SOURCE_REMOVE;
  // On a seat without a keyboard device (a headless compositor's) no window
  // is ever given the keyboard: there the caller asks for the window on
  // screen with its entry as the window's focus, and reads the compositor's
  // focus itself.
  static const bool no_keyboard = g_getenv("QUORL_TEST_APP_NO_KEYBOARD") != nullptr;
  const bool focused =
      no_keyboard ? gtk_widget_get_mapped(window) && gtk_widget_is_focus(entry)
                  : gtk_window_is_active(GTK_WINDOW(window)) && gtk_widget_has_focus(entry);
  if (focused) {
    announced = true;
    answer("ready");
    return G_SOURCE_REMOVE;
  }
  focus(entry);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quorl test app");
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 400);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  entry = gtk_entry_new();
  button = gtk_button_new_with_label("Press");
  terminal = vte_terminal_new();
  deaf = gtk_entry_new();
  // Its paste key binding does nothing: it never asks for the clipboard.
  g_signal_connect(deaf, "paste-clipboard", G_CALLBACK(refuse_paste), nullptr);
  g_signal_connect(entry, "changed", G_CALLBACK(on_entry_changed), nullptr);
  gtk_widget_set_size_request(terminal, 600, 240);
  g_signal_connect(terminal, "commit", G_CALLBACK(on_commit), nullptr);
  g_signal_connect(terminal, "key-press-event", G_CALLBACK(on_terminal_key), nullptr);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), terminal, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), deaf, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);

  gtk_widget_show_all(window);
  focus(entry);
  g_timeout_add(50, announce_when_focused, nullptr);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
