// The program entry: environment file, logging, identity settings, the
// application context, then the desktop loop on the main thread.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <filesystem>

#include "app/context.hpp"
#include "app/prereq.hpp"
#include "app/startup.hpp"
#include "auth/state.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "runtime/ui.hpp"

namespace {

class LoggedEvents final : public quorl::EventSink {
 public:
  void emit(std::string_view name, const quorl::json::Ordered& payload) override {
    QLOG_DEBUG("quorl", "event {}: {}", name, quorl::json::dump(payload));
  }
};

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  using namespace quorl;
  ui::mark_ui_thread();

  std::error_code ec;
  env::load_dotenv(std::filesystem::current_path(ec));
  app::install_logging(app::open_log_file(paths::home_dir()));
  app::log_start_lines();
  auth::AuthState auth_state(app::read_identity_settings());

  const app::AppContext context =
      app::build_on_large_stack([] { return app::build_app_context(); });
  (void)context;

  // Until the desktop shell exists the process reports its prerequisites and
  // waits for a termination signal.
  LoggedEvents events;
  app::check_prerequisites(events);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, quit_loop, loop);
  g_unix_signal_add(SIGTERM, quit_loop, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
