// The program entry: the single-instance claim, the environment file and
// logging, then the program itself (see app/program.hpp), which runs the
// shell's loop and ends everything it started before main returns.
#include <filesystem>

#include "app/program.hpp"
#include "app/startup.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "hotkey/detector.hpp"
#include "runtime/ui.hpp"
#include "shell/shell.hpp"

int main() {
  using namespace quorl;
  ui::mark_ui_thread();

  std::error_code ec;
  env::load_dotenv(std::filesystem::current_path(ec));
  // Before GTK and before any other thread exists.
  shell::apply_preferred_gdk_backend(hotkey::is_wayland());

  // A second launch hands over here, before the log file is opened, so the
  // running instance's log is left whole.
  shell::Instance instance = shell::Instance::claim(paths::kAppIdentifier);
  if (instance.role() == shell::Instance::Role::Remote) return instance.hand_over();

  app::install_logging(app::open_log_file(paths::home_dir()));
  app::log_start_lines();
  if (instance.role() == shell::Instance::Role::Unclaimed) {
    QLOG_WARN("quorl", "No session bus, so a second launch cannot hand over: {}", instance.error());
  }
  app::Program program(std::move(instance));
  return program.run();
}
