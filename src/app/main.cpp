// The program entry: the command line, the single-instance claim, the
// environment file and logging, then the program itself (see
// app/program.hpp), which runs the shell's loop and ends everything it
// started before main returns.
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/program.hpp"
#include "app/startup.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "hotkey/detector.hpp"
#include "runtime/ui.hpp"
#include "shell/instance.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
  using namespace quorl;
  // Before any other thread exists. glibc gives every thread that
  // allocates an arena of its own (up to eight per core), and an arena
  // keeps the pages freed in it: with gRPC's, the blocking pool's, the
  // network's and GTK's threads (about eighty) each taking its turn, every
  // dictation left the resident size some 150 KiB higher, for good. Two
  // arenas shared by all keep it flat; nothing here allocates hard enough
  // from several threads at once to queue for them.
  mallopt(M_ARENA_MAX, 2);
  ui::mark_ui_thread();

  const auto request = app::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!request) {
    std::fprintf(stderr, "quorl: %s\nTry 'quorl --help'.\n", request.error().c_str());
    return 2;
  }
  if (*request == app::Request::Version || *request == app::Request::Help) {
    const std::string text =
        *request == app::Request::Version ? app::version_text() : app::usage_text();
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  std::error_code ec;
  const auto dotenv = env::load_dotenv(std::filesystem::current_path(ec), settings::kFileSettings);
  if (*request == app::Request::Quit) {
    const auto quit = shell::ask_running_instance_to_quit(paths::kAppIdentifier);
    if (!quit.message.empty()) std::fprintf(stderr, "quorl: %s\n", quit.message.c_str());
    return quit.exit_code;
  }
  // Before GTK and before any other thread exists.
  shell::apply_preferred_gdk_backend(hotkey::is_wayland());
  shell::apply_webkit_environment();

  // A second launch hands over here, before the log file is opened, so the
  // running instance's log is left whole.
  shell::Instance instance = shell::Instance::claim(paths::kAppIdentifier);
  if (instance.role() == shell::Instance::Role::Remote) return instance.hand_over();
  if (instance.role() == shell::Instance::Role::Blocked) {
    std::fprintf(stderr, "quorl: %s\n", instance.error().c_str());
    return 1;
  }

  app::install_logging(app::open_log_file(paths::home_dir()));
  app::log_start_lines();
  if (dotenv) app::log_dotenv(*dotenv);
  app::remove_leftovers(paths::app_data_dir());
  if (instance.role() == shell::Instance::Role::Unclaimed) {
    QLOG_WARN("quorl",
              "No session bus, so a second launch cannot hand over: {}; the lock file keeps it "
              "from starting beside this one",
              instance.error());
  }
  app::Program program(std::move(instance));
  return program.run();
}
