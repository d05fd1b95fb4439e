#include "app/program.hpp"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <utility>

#include <asio/post.hpp>

#include "app/account_wiring.hpp"
#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/opener.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "core/log.hpp"
#include "inject/clipboard.hpp"
#include "runtime/runtime.hpp"

namespace quorl::app {
namespace {

// A page followed a web or mail link: the desktop opens it, off the GTK
// thread since the launcher is waited for.
void open_in_desktop(const std::string& url) {
  asio::post(runtime::Runtime::global().blocking_pool(), [url] {
    if (auto ok = open_url(url); !ok) QLOG_WARN("quorl", "{}", ok.error());
  });
}

// Stops the runtime's workers and blocking pool. A task may be waiting for
// one of the shell's answers, which come from the GTK thread: this thread
// keeps the GTK context turning until the runtime has stopped.
void stop_runtime(runtime::Runtime& runtime) {
  std::atomic<bool> stopped{false};
  std::thread stopper([&stopped, &runtime] {
    runtime.shutdown();
    stopped.store(true);
    g_main_context_wakeup(nullptr);
  });
  while (!stopped.load()) g_main_context_iteration(nullptr, TRUE);
  stopper.join();
}

std::unique_ptr<runtime::Runtime> installed_runtime() {
  auto made = std::make_unique<runtime::Runtime>(runtime::Runtime::default_workers(),
                                                 runtime::Runtime::kBlockingThreads);
  made->install();
  return made;
}

}  // namespace

Program::Program(shell::Instance instance)
    : runtime_(installed_runtime()),
      account_(make_account_state()),
      gateway_(loaded_gateway_link(runtime_->executor())) {
  ListenerControl control;
  control.stop = listeners_->stop.get_token();
  control.keep_thread = [listeners = listeners_](std::thread thread) {
    std::lock_guard lock(listeners->mutex);
    listeners->threads.push_back(std::move(thread));
  };
  AppContext context = build_on_large_stack([] { return build_app_context(); });
  updates_ = std::make_shared<Updates>(update_settings(context));
  Wiring wiring = program_wiring(std::move(control), parts_);
  wiring.update_waits_for_restart = [updates = updates_] { return updates->waiting_for_restart(); };
  shell::Builder builder;
  builder.single_instance(std::move(instance), on_second_instance)
      .operations("updater", updates_->operations());
  builder.setup(
      [wiring, &state = *state_](shell::Shell& shell) { return setup_app(shell, state, wiring); });
  builder.invoke_handler(command_handler(parts_)).url_opener(open_in_desktop);

  auto shell = builder.build(std::move(context));
  if (!shell) {
    // The desktop is not there (no display, no compositor): a plain end,
    // not a crash, so the teardown below still runs.
    start_error_ = shell.error();
    return;
  }
  shell_ = std::move(*shell);
}

Program::~Program() {
  stop_listeners();
  // The creator streams send their events to the shell.
  state_->creator_streams.stop();
  // The engine's tasks stop with the runtime; then gRPC, which only they
  // used; the engine itself goes after them, then the shell it speaks to,
  // the program state the shell shares (its engine slot already empty), the
  // gateway link and the account.
  auto engine = state_->engine.release();
  stop_runtime(*runtime_);
  // No typing runs any more: what Quorl holds on the clipboard goes to the
  // desktop's clipboard manager before the connection that serves it ends.
  inject::clipboard::hand_over_clipboard();
  gateway_->release();
  engine.reset();
  shell_.reset();
  state_.reset();
  gateway_.reset();
  account_.reset();
  // The stopped runtime stays, installed, until the process ends: tasks
  // that never ended (a loop waiting on its queue) are still suspended in
  // it, and Asio 1.22 cannot destroy a context whose tasks wait on
  // channels (its channel service frees their waits first, and the tasks
  // then close their channels on the freed waits). What posts to it now is
  // dropped.
  (void)runtime_.release();
}

int Program::run() {
  if (!shell_) {
    QLOG_ERROR("quorl", "Cannot start: {}", start_error_);
    return 1;
  }
  int code = shell_->run(on_run_event);
  // A paste that waits on a slow owner of the user's clipboard gives up
  // rather than hold the quit, and its text is typed instead; a typing
  // under way still finishes.
  inject::clipboard::stop_clipboard_waits();
  wait_for_typing();
  if (shell_->relaunch_requested()) {
    if (const auto relaunched = shell_->relaunch_now(); !relaunched) {
      QLOG_ERROR("quorl", "{}", relaunched.error());
    }
    code = 1;
  }
  return code;
}

void Program::stop_listeners() {
  listeners_->stop.request_stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(listeners_->mutex);
    threads.swap(listeners_->threads);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

// Ending in the middle of typing would leave a key held down in the X
// server, repeating into whatever window has the focus: the typing finishes
// first, for a while.
void Program::wait_for_typing() const {
  const auto engine = state_->engine.get();
  if (!engine) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (engine->injection_in_progress() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quorl::app
