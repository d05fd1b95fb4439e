/*
 * Finds the places the program uses at run time: the home directory, the log folder, the user and
 * application data directories, the running executable and the gateway library beside it. The
 * directory helpers fall back to a relative path or nullopt rather than failing. In this file only
 * running_program returns an error.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "quorl/build_config.hpp"

namespace quorl::paths {

// An empty HOME counts as unset. If getpwuid_r fails, finds no entry or needs more than the
// 16384-byte buffer, the result is nullopt.
std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path log_dir(const std::optional<std::filesystem::path>& home) {
  const std::filesystem::path relative = std::filesystem::path("Library") / "Logs" / "Quorl";
  return home ? *home / relative : relative;
}

// A relative XDG_DATA_HOME is ignored like an unset one, and the lookup falls through to the home
// directory.
std::optional<std::filesystem::path> user_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr) {
    std::filesystem::path dir(xdg);
    if (dir.is_absolute()) return dir;
  }
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

// With no data directory at all, the identifier alone is returned, relative to the working
// directory.
std::filesystem::path app_data_dir() {
  auto base = user_data_dir();
  return base ? *base / kAppIdentifier : std::filesystem::path(kAppIdentifier);
}

Result<std::filesystem::path> running_program() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Cannot find the running program: {}", ec.message());
  return live_program(exe);
}

// The suffix is stripped only when the given path does not exist, and an error from exists counts
// as not existing. A file really named with " (deleted)" at its end is returned unchanged. For
// example, "/opt/q/quorl (deleted)" with no such file gives "/opt/q/quorl".
std::filesystem::path live_program(const std::filesystem::path& link_target) {
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = link_target.string();
  std::error_code ec;
  if (!text.ends_with(kDeleted) || std::filesystem::exists(link_target, ec)) return link_target;
  return text.substr(0, text.size() - kDeleted.size());
}

std::string gateway_library_name(std::string_view version) {
  return "quorl-gateway-" + std::string(version) + ".so";
}

// Checks in this order: the installed file, then the file beside the program, then the installed
// folder even without the file. The answer is beside the program only when neither the installed
// file nor the installed folder exists. Errors from exists and is_directory count as absent.
std::filesystem::path gateway_library(const std::filesystem::path& program,
                                      std::string_view version) {
  const std::filesystem::path folder = program.parent_path();
  const std::string name = gateway_library_name(version);
  const std::filesystem::path installed = folder / build::kGatewayLibraryFolder;
  const std::filesystem::path beside = folder / name;
  std::error_code ec;
  if (std::filesystem::exists(installed / name, ec)) return (installed / name).lexically_normal();
  if (std::filesystem::exists(beside, ec)) return beside;
  if (std::filesystem::is_directory(installed, ec)) return (installed / name).lexically_normal();
  return beside;
}

}  // namespace quorl::paths
