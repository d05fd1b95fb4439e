#pragma once
// The shell built as main() builds it on a desktop with a keyring: the
// key-value store, the updater, the process operations, the account state,
// the program's set-up step, the real command dispatcher and the built-in
// pages (with the page-error recorder), on a data folder the test keeps, so
// that a second ProgramShell on it is the program started again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/account_wiring.hpp"
#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/prereq.hpp"
#include "app/program_state.hpp"
#include "app/setup.hpp"
#include "app/updates.hpp"
#include "core/json.hpp"
#include "page_errors.hpp"
#include "program_parts.hpp"
#include "shell/shell.hpp"
#include "shell_pump.hpp"

namespace quorl::test {

struct ProgramOptions {
  std::filesystem::path data_dir;
  // Where a page's navigation away from the built-in pages goes.
  std::function<void(const std::string&)> url_opener;
  // The session engine the pages' voice commands reach, without the key
  // listeners (this desktop has no keyboard to listen to).
  bool session_engine = false;
  // How long each call to the desktop's keyring may take.
  std::chrono::milliseconds keyring_limit = auth::kSecretTimeLimit;
};

class ProgramShell {
 public:
  explicit ProgramShell(ProgramOptions options)
      : parts_(app::make_account_state(options.keyring_limit)) {
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    // Software rendering would leave a shader cache behind in the harness's home.
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    auto context = app::build_app_context();
    context.page_scripts.push_back({"test-errors", kPageErrorRecorder});
    app::Wiring wiring;
    if (options.session_engine) {
      wiring.start_hotkeys = [parts = parts_.parts()](shell::Shell& s) {
        parts.state.engine.start(s, parts);
      };
    }
    const auto updates = std::make_shared<app::Updates>(app::update_settings(context));
    wiring.update_waits_for_restart = [updates] { return updates->waiting_for_restart(); };
    shell::Builder builder;
    builder.operations("updater", updates->operations());
    builder
        .setup([wiring, &state = parts_.state()](shell::Shell& s) {
          return app::setup_app(s, state, wiring);
        })
        .invoke_handler(app::command_handler(parts_.parts()))
        .data_dir(options.data_dir)
        .tray_library("libquorl-no-such-tray.so.9");
    if (options.url_opener) builder.url_opener(std::move(options.url_opener));
    auto built = builder.build(std::move(context));
    if (!built) {
      error_ = built.error();
      return;
    }
    shell_ = std::move(*built);
    if (!shell_->start()) {
      error_ = "the shell did not start";
      shell_.reset();
    }
  }
  ~ProgramShell() {
    // The engine speaks to the shell: it goes first, as in the program.
    parts_.state().engine.release();
    shell_.reset();
  }
  ProgramShell(const ProgramShell&) = delete;
  ProgramShell& operator=(const ProgramShell&) = delete;

  // Empty once the shell runs; else what stopped it.
  const std::string& error() const { return error_; }
  shell::Shell& shell() { return *shell_; }
  const app::ProgramParts& parts() const { return parts_.parts(); }

  // A function body run in the main window's page; a string value unquoted.
  std::string js(const std::string& body) {
    const std::string out = run_js(*shell_, "main", body);
    if (!out.empty() && out.front() == '"') return json::Json::parse(out).get<std::string>();
    return out;
  }
  std::string errors() { return js("return JSON.stringify(window.__pageErrors)"); }

 private:
  OwnedParts parts_;
  std::string error_;
  std::unique_ptr<shell::Shell> shell_;
};

}  // namespace quorl::test
