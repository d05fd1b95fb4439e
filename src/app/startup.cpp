/*
 * Start-up chores: a fresh log file for each run, the logging install, the opening log lines and
 * the settings-file report, and sweeps for leftovers of unfinished saves and downloads. They also
 * cover reading the identity settings, and the two fatal exits. A helper starts the application
 * context's thread with a fixed stack size. The descriptor from open_log_file is what
 * install_logging takes, with -1 standing for no file.
 */
#include "app/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/datafile.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "hotkey/detector.hpp"
#include "quorl/build_config.hpp"
#include "updater/install.hpp"

namespace quorl::app {
namespace {
constexpr const char* kTarget = "quorl";
}

// Answers the new file's descriptor, which the caller owns. It answers -1 if the directory cannot
// be made, the old file cannot be removed or the new one cannot be created.
int open_log_file(const std::optional<std::filesystem::path>& home) {
  const auto dir = paths::log_dir(home);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return -1;
  const auto file = dir / "quorl.log";
  // Every run starts a new file. Whatever is at the name goes first, so that
  // a link planted there is removed rather than followed, and the file is
  // made anew (never opened if something took the name meanwhile).
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return -1;
  // Dictated text reaches the log: the file is the user's alone.
  const int fd =
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  ::fchmod(fd, 0600);
  return fd;
}

void install_logging(int log_fd) {
  log::install(log::options_from_environment(log_fd));
}

void log_start_lines() {
  QLOG_INFO(kTarget, "Quorl Desktop starting");
  QLOG_INFO(kTarget, "Platform: {}", hotkey::is_wayland() ? "Wayland" : "X11");
  // The gateway URL is worked out only when an Info line for this target would be written.
  if (log::enabled(log::Level::Info, kTarget)) {
    QLOG_INFO(kTarget, "Gateway URL: {}", settings::gateway_url());
  }
  // Its own line after the three that tools read, so that a log still says
  // which build wrote it.
  QLOG_INFO(kTarget, "Version: {}", build::kVersion);
}

void log_dotenv(const env::DotenvFile& file) {
  // A refused file gets one warning and no lists of names.
  if (!file.refused.empty()) {
    QLOG_WARN(kTarget, "Settings file {} not read: {}", file.file.string(), file.refused);
    return;
  }
  // An empty list prints "none"; {"A", "B"} prints "A, B".
  const auto names = [](const std::vector<std::string>& list) {
    return list.empty() ? std::string("none") : fmt::format("{}", fmt::join(list, ", "));
  };
  QLOG_INFO(kTarget, "Settings file {} read: {} taken", file.file.string(), names(file.taken));
  if (!file.preset.empty()) {
    QLOG_INFO(kTarget, "  Set in the environment already, so not taken from it: {}",
              names(file.preset));
  }
  if (!file.ignored.empty()) {
    QLOG_WARN(kTarget, "  Not Quorl settings, so ignored: {}", names(file.ignored));
  }
}

void remove_leftovers(const std::filesystem::path& data_dir) {
  // A file a write made a moment ago may not hold its lock yet.
  constexpr std::chrono::seconds kQuiet{10};
  // Each sweep answers the entries it removed, and only their count is logged.
  const auto saves = datafile::remove_stale(data_dir, datafile::is_temporary_name, kQuiet);
  if (!saves.empty()) {
    QLOG_INFO(kTarget, "Removed {} temporary files of saves that never ended from {}", saves.size(),
              data_dir.string());
  }
  const auto program = paths::running_program();
  // Without the running program's path, both download sweeps are skipped; the saves' leftovers are
  // already gone.
  if (!program) return;
  const auto downloads = datafile::remove_stale(
      program->parent_path(),
      [&](std::string_view name) { return updater::is_download_name(*program, name); }, kQuiet);
  if (!downloads.empty()) {
    QLOG_INFO(kTarget, "Removed {} files of update downloads that never ended from {}",
              downloads.size(), program->parent_path().string());
  }
  // Unfinished library downloads are looked for beside this version's gateway library.
  const auto libraries = paths::gateway_library(*program, build::kVersion).parent_path();
  const auto library_downloads =
      datafile::remove_stale(libraries, updater::is_library_download_name, kQuiet);
  if (!library_downloads.empty()) {
    QLOG_INFO(kTarget, "Removed {} files of gateway client downloads that never ended from {}",
              library_downloads.size(), libraries.string());
  }
}

auth::IdentitySettings read_identity_settings() {
  auth::IdentitySettings s;
  // Each field takes the named environment setting or, without one, the build's own value.
  s.api_key = settings::env_or("FIREBASE_API_KEY", build::kFirebaseApiKey);
  s.client_id = settings::env_or("GOOGLE_CLIENT_ID", build::kGoogleClientId);
  s.client_secret = settings::env_or("GOOGLE_CLIENT_SECRET", build::kGoogleClientSecret);
  return s;
}

void fatal(const std::string& message) {
  // Flushed before abort, which ends the process without the normal exit path.
  std::fprintf(stderr, "quorl: fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace detail {

void context_panicked(const std::string& what) {
  std::fprintf(stderr, "quorl: creating the application context panicked: %s\n", what.c_str());
  std::fflush(stderr);
  // Ends at once with code 101, running no atexit handlers or static destructors.
  std::_Exit(101);
}

// Answers 0 or the pthread error code; a failed stack-size setting means no thread is created, and
// the attributes are destroyed either way.
int start_thread(void* (*body)(void*), void* arg, pthread_t* thread) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  if (rc == 0) rc = pthread_create(thread, &attr, body, arg);
  pthread_attr_destroy(&attr);
  // The name is set only on a created thread, and its result is ignored.
  if (rc == 0) pthread_setname_np(*thread, "app-context");
  return rc;
}

}  // namespace detail
}  // namespace quorl::app
