// The program entry: the single-instance claim, the environment file,
// logging, the identity settings, the shell with its extensions, managed
// state, command dispatcher and set-up step, the application context built
// on its own large-stack thread, and finally the shell's loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <asio/post.hpp>

#include "app/account_wiring.hpp"
#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/session_wiring.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "app/stubs.hpp"
#include "auth/state.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "hotkey/detector.hpp"
#include "runtime/runtime.hpp"
#include "runtime/ui.hpp"
#include "shell/shell.hpp"

namespace {

// A page followed a web or mail link: the desktop opens it, off the GTK
// thread since the launcher is waited for.
void open_in_desktop(const std::string& url) {
  asio::post(quorl::runtime::Runtime::global().blocking_pool(), [url] {
    if (auto ok = quorl::app::open_url(url); !ok) QLOG_WARN("quorl", "{}", ok.error());
  });
}

}  // namespace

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
  auto account = app::make_account_state();

  const app::Wiring wiring = app::program_wiring();
  shell::Builder builder;
  builder.single_instance(std::move(instance), app::on_second_instance).store().updater().process();
  builder.manage(account);
  builder.setup([wiring](shell::Shell& shell) { return app::setup_app(shell, wiring); })
      .invoke_handler(app::dispatch_command)
      .url_opener(open_in_desktop);

  app::AppContext context = app::build_on_large_stack([] { return app::build_app_context(); });

  auto shell = builder.build(std::move(context));
  if (!shell) app::fatal("building the application failed: " + shell.error());
  int code = (*shell)->run(app::on_run_event);
  // Ending in the middle of typing would leave a key held down in the X
  // server, repeating into whatever window has the focus: let the typing
  // finish first, for a while.
  if (const auto engine = app::session_engine()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (engine->injection_in_progress() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if ((*shell)->relaunch_requested()) {
    if (const auto relaunched = (*shell)->relaunch_now(); !relaunched) {
      QLOG_ERROR("quorl", "{}", relaunched.error());
    }
    code = 1;
  }
  // Tasks on the runtime may still hold the shell and the logger: end here
  // rather than run the destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
