#pragma once
// The voice session engine on a real desktop: the real shell in-process
// (its windows, pages and command table), the engine built from the
// program's own ports, the fake gateway on 127.0.0.1 as the gateway base
// address, the GTK test window to type into and, under --pulse,
// the sound server's null sink (PipeWire's Pulse server) as the microphone.
//
// The test's main thread is the GTK thread: every wait turns the main
// context, since the engine's window operations are answered there (and so
// are the accessibility bus's questions to our own windows).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/program_state.hpp"
#include "app/session_wiring.hpp"
#include "app/updates.hpp"
#include "atspi_probe.hpp"
#include "audio/capture.hpp"
#include "auth/state.hpp"
#include "client.hpp"
#include "core/json.hpp"
#include "core/proc.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "program_parts.hpp"
#include "runtime/runtime.hpp"
#include "session/engine.hpp"
#include "shell/shell.hpp"
#include "shell_pump.hpp"
#include "test_support.hpp"

namespace quorl::app {
shell::AssetData session_test_pages();  // generated from tests/app/session_pages
}

namespace quorl::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a coroutine on the runtime and turns the main context until it ends.
template <class T>
T run_pumped(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto future =
      asio::co_spawn(runtime::Runtime::global().task_executor(), std::move(task), asio::use_future);
  pump_until([&] { return future.wait_for(0s) == std::future_status::ready; }, limit);
  return future.get();
}

// Runs a blocking call on a thread of its own and turns the main context
// meanwhile.
template <class F>
auto off_thread(F f) {
  auto future = std::async(std::launch::async, std::move(f));
  pump_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 60s);
  return future.get();
}

// The session events as native listeners of the shell see them, in order:
// "state:<word>" for "state-changed", the event's name for the others.
class NativeEvents {
 public:
  void listen(shell::Shell& shell) {
    for (const char* name : {"state-changed", "result-text", "final-text", "injection-success",
                             "injection-error", "gateway-error", "agent-result", "agent-error",
                             "mic-permission-needed", "own-field-text"}) {
      const std::string event(name);
      shell.listen(event, [this, event](const json::Ordered& payload) {
        std::lock_guard lock(mutex_);
        tokens_.push_back(event == "state-changed" && payload.is_string()
                              ? "state:" + payload.get<std::string>()
                              : event);
        payloads_.push_back({event, payload});
      });
    }
  }
  std::size_t mark() const {
    std::lock_guard lock(mutex_);
    return tokens_.size();
  }
  std::vector<std::string> since(std::size_t mark) const {
    std::lock_guard lock(mutex_);
    return {tokens_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, tokens_.size())),
            tokens_.end()};
  }
  // The payloads of one event since the mark.
  std::vector<json::Ordered> payloads(std::size_t mark, const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<json::Ordered> out;
    for (std::size_t i = mark; i < payloads_.size(); ++i) {
      if (payloads_[i].first == name) out.push_back(payloads_[i].second);
    }
    return out;
  }
  bool idle_since(std::size_t mark) const {
    const auto seen = since(mark);
    return std::find(seen.begin(), seen.end(), "state:idle") != seen.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> tokens_;
  std::vector<std::pair<std::string, json::Ordered>> payloads_;
};

// The gateway's answer to one dictation: after the stop, a final text and
// the completion event.
inline Script answer_with(const std::string& text, const std::string& raw = "") {
  Script script;
  script.wait_for_stop()
      .send(responses::final_transcript(text, raw))
      .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE));
  return script;
}

inline std::size_t audio_bytes(const RecordedCall& call) {
  std::size_t bytes = 0;
  for (const auto& r : call.requests) {
    if (r.message.has_audio_chunk()) bytes += r.message.audio_chunk().pcm_data().size();
  }
  return bytes;
}

// Everything one desktop test process shares. Built once per suite.
class SessionDesktop {
 public:
  // `log_filter`: what the tests may look for in the log.
  explicit SessionDesktop(const std::string& log_filter = "debug") {
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    // Software rendering would leave a shader cache behind in the harness's home.
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    log_ = std::make_unique<LogCapture>(log_filter);
    gateway_url_.emplace("QUORL_GATEWAY_URL", gateway.url());

    auto context = app::build_app_context();
    context.assets = shell::AssetTable(app::session_test_pages());
    shell::Builder builder;
    builder.operations("updater", app::Updates(app::update_settings(context)).operations());
    builder.setup([](shell::Shell&) { return Status{}; })
        .invoke_handler(app::command_handler(parts_.parts()))
        .data_dir(dir_.path() / "data")
        .tray_library("libquorl-no-such-tray.so.9");
    auto built = builder.build(std::move(context));
    if (!built) {
      error = built.error();
      return;
    }
    shell_ = std::move(*built);
    if (!shell_->start()) {
      error = "the shell did not start";
      return;
    }
    events.listen(*shell_);
    // The program's engine: the pages' commands reach this one.
    engine = parts_.state().engine.start(*shell_, parts_.parts());
    app = GtkTestApp::start();
    if (!wait_for_page(*shell_, "bubble") || !wait_for_page(*shell_, "main")) {
      error = "the pages did not load";
      return;
    }
    warm_up_sound_server();
  }

  ~SessionDesktop() {
    app.reset();
    parts_.state().engine.release();
    shell_.reset();
    wait_for_child_processes();
  }

  shell::Shell& shell() { return *shell_; }
  const app::ProgramParts& parts() const { return parts_.parts(); }
  const LogCapture& log() const { return *log_; }
  bool logged(const std::string& message) const { return log_->contains(message); }
  bool logged_prefix(const std::string& prefix) const {
    const auto all = log_->messages();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& m) { return m.starts_with(prefix); });
  }

  // Focuses a widget of the test window and waits until the accessibility
  // bus reports it focused.
  ::testing::AssertionResult focus(const char* widget, const char* role) {
    // The test window asks for the focus with the time of its last input
    // event, which the X server refuses once a window of ours took the focus
    // later (the popup does); xdotool asks with the current time.
    proc::Options quiet;
    quiet.capture_stdout = true;
    quiet.capture_stderr = true;
    (void)proc::run({"xdotool", "search", "--name", "^Quorl test app$", "windowfocus", "--sync"},
                    quiet);
    app->focus(widget);
    const std::string wanted(role);
    if (off_thread([wanted] { return wait_for_focused_role(wanted).has_value(); })) {
      return ::testing::AssertionSuccess();
    }
    const auto found = off_thread([] { return find_focused_object(); });
    proc::Options options;
    options.capture_stdout = true;
    const auto x_focus = proc::run({"xdotool", "getwindowfocus", "getwindowname"}, options);
    return ::testing::AssertionFailure()
           << widget << " is not focused; the focused object: "
           << (found ? found->bus + " " + found->path + " " + found->role : "none")
           << "; the X focus: " << (x_focus ? x_focus->out : x_focus.error());
  }

  // What a page recorded of one event, as JSON.
  std::string page_states(const std::string& label, std::size_t from) {
    const std::string out =
        run_js(*shell_, label,
               "return JSON.stringify(window.__seen.filter(e => e[0] === 'state-changed')"
               ".map(e => e[1]).slice(" +
                   std::to_string(from) + "))");
    // The JSON text of the page's JSON text.
    if (out.empty() || out.front() != '"') return out;
    return json::Json::parse(out).get<std::string>();
  }
  std::size_t page_state_count(const std::string& label) {
    const auto out =
        run_js(*shell_, label, "return window.__seen.filter(e => e[0] === 'state-changed').length");
    return static_cast<std::size_t>(std::atoll(out.c_str()));
  }

  std::string error;
  FakeGateway gateway;
  NativeEvents events;
  std::shared_ptr<session::SessionEngine> engine;
  std::unique_ptr<GtkTestApp> app;

 private:
  // A fresh sound server takes a moment before its first period; the
  // sessions under test should not wait for it.
  static void warm_up_sound_server() {
    if (std::getenv("PULSE_RUNTIME_PATH") == nullptr) return;
    auto capture = audio::capture::start_capture(0, runtime::Runtime::global().executor());
    const auto give_up = Clock::now() + 20s;
    while (Clock::now() < give_up && !capture.audio()->try_receive()) {
      std::this_thread::sleep_for(5ms);
    }
    capture.join();
  }

  TempDir dir_;
  std::unique_ptr<LogCapture> log_;
  std::optional<ScopedEnv> gateway_url_;
  OwnedParts parts_;
  std::unique_ptr<shell::Shell> shell_;
};

}  // namespace quorl::test
