#pragma once
// What the tests on a real Wayland compositor (headless sway, headless KWin)
// share: the clipboard through the real wl-clipboard, the compositor's
// focused window, programs started for a test, and waits for what a window
// or a terminal's program has read.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gtk_test_app/client.hpp"
#include "inject/injector.hpp"

namespace quorl::inject::testing {

// The paste's timings for tests whose cases are about the chord that the
// compositor's answer chooses: the answer is waited for however busy the
// machine is (a loaded compositor can take longer than the product's
// half second, after which the accessibility bus alone decides).
injector::linux_impl::Timings waiting_for_the_compositor();

void set_clipboard(const std::string& bytes);
void empty_clipboard();
// The clipboard's bytes; none when wl-paste reports no selection.
std::optional<std::string> clipboard_bytes();

// Waits until the compositor names `app_id` as its focused window.
::testing::AssertionResult focused_window_is(const std::string& app_id);

// A program started for a test and ended with it; `argv[0]` a full path,
// since the tests' PATH holds only the programs they name.
class Started {
 public:
  explicit Started(std::vector<std::string> argv);
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

 private:
  pid_t pid_ = -1;
};

// The command line `terminal` (up to where its program's command goes) with
// a program that writes what it reads to `file`, unchanged: the terminal is
// made raw (no line editing, no echo) before the file exists.
std::vector<std::string> reading_into(std::vector<std::string> terminal,
                                      const std::filesystem::path& file);

// Once the file a terminal's `cat` writes to is there, its terminal is raw
// (no line editing, no echo): the shell made it so before it ran cat.
::testing::AssertionResult raw_and_reading(const std::filesystem::path& file);

// What a program in a terminal read from it, once it holds `wanted`.
::testing::AssertionResult terminal_read(const std::filesystem::path& file,
                                         const std::string& wanted);

// Waits until `read` gives `wanted`.
::testing::AssertionResult arrives(const std::function<std::string()>& read,
                                   const std::string& wanted);

// Pastes each text into the GTK test window's focused entry (which the focus
// check knows is no terminal): each arrives exactly, and the clipboard holds
// `old` again after each.
void expect_each_in_entry(test::GtkTestApp& app, std::span<const std::string> texts,
                          const std::string& old);

// Pastes each text into the focused terminal, whose program writes what it
// reads to `typed` (reading_into), with the focus check's `hint`: the
// program reads them all, exactly, and the clipboard holds `old` again.
void expect_each_read(const std::string& terminal, const std::filesystem::path& typed,
                      std::span<const std::string> texts, const std::string& old,
                      std::optional<bool> hint);

}  // namespace quorl::inject::testing
