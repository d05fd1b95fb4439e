/*
 * Builds, writes and removes the XDG autostart desktop entry for the running program.
 * desktop_entry checks that the program's path can be stored in an entry and puts an escaped copy
 * of it at every @EXEC@ marker of the built-in template. set_enabled holds a per-file lock while
 * it writes that text atomically into the folder, or removes the file. The public get/set
 * functions find the folder from XDG_CONFIG_HOME or the home directory and the path of the running
 * program, then call these.
 */
#include "app/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/datafile.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quorl::app {
// config/quorl.desktop.in, which the installation also fills in.
extern const std::string_view kDesktopEntryTemplate;
}  // namespace quorl::app

namespace quorl::app::autostart {
namespace {

constexpr const char* kTarget = "quorl";
constexpr std::string_view kExecMarker = "@EXEC@";

// One argument of an Exec line: always quoted, with the characters that
// quoting reserves escaped, then the string escapes of the desktop-entry
// format applied (a backslash is written twice again) and "%" doubled so
// that it is not read as a field code.
std::string exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Second pass, worked through: the argument a"b% becomes "a\"b%" after quoting, then "a\\"b%%"
  // in the final text.
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string entry_name() {
  return std::string(paths::kAppIdentifier) + ".desktop";
}

std::optional<std::filesystem::path> autostart_dir() {
  // A relative XDG_CONFIG_HOME is ignored, and the ~/.config fallback is used instead.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr) {
    std::filesystem::path dir(xdg);
    if (dir.is_absolute()) return dir / "autostart";
  }
  if (auto home = paths::home_dir()) return *home / ".config" / "autostart";
  return std::nullopt;
}

Result<std::string> desktop_entry(const std::filesystem::path& program) {
  const std::string path = program.string();
  if (!text::is_valid_utf8(path)) {
    return fail("The program's path is not UTF-8 text, which an autostart entry cannot hold");
  }
  for (const char c : path) {
    // The cast keeps UTF-8 bytes at 0x80 and above from being read as negative and wrongly treated
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(
          "The program's path holds a control character, which an autostart entry cannot hold");
    }
  }
  std::string entry(kDesktopEntryTemplate);
  // The program's own line and its actions' lines (Quit) all name it.
  const std::string exec = exec_argument(path);
  auto at = entry.find(kExecMarker);
  // With no marker in the template, an error is returned rather than an entry with no Exec line.
  if (at == std::string::npos)
    return fail("The built-in desktop entry has no Exec line to fill in");
  // The next search starts past the inserted text, so a program path that itself contains "@EXEC@"
  // is not replaced again and the loop cannot run forever.
  for (; at != std::string::npos; at = entry.find(kExecMarker, at + exec.size())) {
    entry.replace(at, kExecMarker.size(), exec);
  }
  return entry;
}

Result<bool> set_enabled(const std::filesystem::path& dir, const std::filesystem::path& program,
                         bool enabled) {
  const std::filesystem::path file = dir / entry_name();
  // Held across both the remove and the write branches, so two calls for the same file never
  // overlap.
  std::lock_guard lock(datafile::lock_for(file));
  if (!enabled) {
    std::error_code ec;
    // Removing a file that is not there sets no error code, so switching off twice succeeds.
    std::filesystem::remove(file, ec);
    if (ec) return fail("Failed to remove {}: {}", file.string(), ec.message());
    QLOG_INFO(kTarget, "Start on login off: {} removed", file.string());
    return false;
  }
  auto entry = desktop_entry(program);
  if (!entry) return fail(entry.error());
  std::error_code ec;
  // An existing folder is not an error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Failed to create {}: {}", dir.string(), ec.message());
  if (auto written = datafile::write_atomic(file, *entry); !written) return fail(written.error());
  QLOG_INFO(kTarget, "Start on login on: {} written", file.string());
  return true;
}

bool is_enabled(const std::filesystem::path& dir) {
  std::error_code ec;
  // If the check fails, for example on a permission error, the answer is false and nothing is
  // thrown.
  return std::filesystem::exists(dir / entry_name(), ec);
}

Result<bool> get_autostart_enabled() {
  const auto dir = autostart_dir();
  if (!dir) return fail("No home folder is known, so there is no autostart folder");
  return is_enabled(*dir);
}

Result<bool> set_autostart_enabled(bool enabled) {
  const auto dir = autostart_dir();
  if (!dir) return fail("No home folder is known, so there is no autostart folder");
  // The program path is left empty because set_enabled never reads it when removing.
  if (!enabled) return set_enabled(*dir, {}, false);
  auto program = paths::running_program();
  if (!program) return fail(program.error());
  return set_enabled(*dir, *program, true);
}

}  // namespace quorl::app::autostart
