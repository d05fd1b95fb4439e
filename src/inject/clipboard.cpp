#include "inject/clipboard.hpp"

#include "core/text.hpp"
#include "hotkey/detector.hpp"

namespace quorl::inject::clipboard {
namespace {

using programs::Output;

Error failed(std::string message, std::string cause) {
  Error error(std::move(message));
  error.because(std::move(cause));
  return error;
}

// A selection under X11: xclip first; when it is missing or fails, xsel,
// whose exit status is not looked at.
std::expected<std::string, Error> read_x11(const char* xclip_selection, const char* xsel_selection,
                                           const char* failure, std::chrono::milliseconds limit) {
  auto xclip =
      programs::run({"xclip", "-selection", xclip_selection, "-o"}, Output::Capture, limit);
  if (xclip && xclip->success()) return text::decode_utf8_lossy(xclip->out);
  auto xsel = programs::run({"xsel", xsel_selection, "--output"}, Output::Capture, limit);
  if (!xsel) return std::unexpected(failed(failure, xsel.error()));
  return text::decode_utf8_lossy(xsel->out);
}

std::expected<std::string, Error> read_wayland(std::vector<std::string> argv,
                                               std::chrono::milliseconds limit) {
  auto paste = programs::run(argv, Output::Capture, limit);
  if (!paste) return std::unexpected(failed("Failed to run wl-paste", paste.error()));
  if (!paste->success()) return std::unexpected(Error("wl-paste failed"));
  return text::decode_utf8_lossy(paste->out);
}

}  // namespace

std::expected<void, Error> copy_selection(std::chrono::milliseconds limit) {
  if (hotkey::is_wayland()) {
    if (!programs::available("ydotool")) {
      return std::unexpected(
          Error("No tool available to simulate Ctrl+C on Wayland (install ydotool)"));
    }
    auto key = programs::run({"ydotool", "key", "ctrl+c"}, Output::Capture, limit);
    if (!key) return std::unexpected(failed("Failed to run ydotool key ctrl+c", key.error()));
    if (!key->success()) {
      return std::unexpected(
          Error(fmt::format("ydotool key ctrl+c failed: {}", programs::error_output(*key, limit))));
    }
    return {};
  }
  auto key = programs::run({"xdotool", "key", "ctrl+c"}, Output::Capture, limit);
  if (!key) return std::unexpected(failed("Failed to run xdotool key ctrl+c", key.error()));
  if (key->timed_out) {
    return std::unexpected(
        failed("xdotool key ctrl+c failed", programs::describe_failure(*key, limit)));
  }
  if (!key->success()) return std::unexpected(Error("xdotool key ctrl+c failed"));
  return {};
}

std::expected<void, Error> write_clipboard(const std::string& text,
                                           std::chrono::milliseconds limit) {
  // Never captured: the program forks and keeps serving the text.
  if (hotkey::is_wayland()) {
    auto copy = programs::run({"wl-copy"}, Output::Discard, limit, text);
    if (!copy) return std::unexpected(failed("Failed to run wl-copy", copy.error()));
    if (!copy->success()) {
      return std::unexpected(failed("wl-copy failed", programs::describe_failure(*copy, limit)));
    }
    return {};
  }
  auto xclip = programs::run({"xclip", "-selection", "clipboard"}, Output::Discard, limit, text);
  if (xclip && xclip->success()) return {};
  const char* failure = "Failed to write clipboard (tried xclip and xsel)";
  auto xsel = programs::run({"xsel", "--clipboard", "--input"}, Output::Discard, limit, text);
  if (!xsel) return std::unexpected(failed(failure, xsel.error()));
  if (!xsel->success()) {
    return std::unexpected(failed(failure, programs::describe_failure(*xsel, limit)));
  }
  return {};
}

std::expected<std::string, Error> read_clipboard(std::chrono::milliseconds limit) {
  if (hotkey::is_wayland()) return read_wayland({"wl-paste", "--no-newline"}, limit);
  return read_x11("clipboard", "--clipboard", "Failed to read clipboard (tried xclip and xsel)",
                  limit);
}

void clear_clipboard(std::chrono::milliseconds limit) {
  // Both stay behind to serve the (empty) selection: their output is never
  // captured, or we would wait for it as long as they live.
  if (hotkey::is_wayland()) {
    (void)programs::run({"wl-copy", "--clear"}, Output::Discard, limit);
  } else {
    (void)programs::run({"xclip", "-selection", "clipboard"}, Output::Discard, limit,
                        std::string());
  }
}

std::expected<std::string, Error> read_primary_selection(std::chrono::milliseconds limit) {
  if (hotkey::is_wayland()) return read_wayland({"wl-paste", "--primary", "--no-newline"}, limit);
  return read_x11("primary", "--primary", "Failed to read primary selection (tried xclip and xsel)",
                  limit);
}

}  // namespace quorl::inject::clipboard
