// The table of the pages' 61 commands.
//
// One entry per command, in the order of its columns:
//
//   sync|blocking|async(name, {payload keys}, hidden arguments, body)
//
// - Payload keys are read in the listed order before the body runs:
//   text("key") a JSON string, opt_text("key") a string, null or absent,
//   opt_count("key") a non-negative integer, null or absent, flag("key")
//   true or false. Keys not listed are ignored.
// - Hidden arguments never come from the payload: kApp hands the body the
//   application handle (ctx.app, a shell::Shell*), kAccount the account
//   state (ctx.account, an auth::AuthState*), kProgram the program state
//   (ctx.program, an app::ProgramState*); combine them with |.
// - sync bodies run on the GTK thread and must be short; blocking bodies are
//   sync commands that wait on the outside world (a launcher, the
//   accessibility bus, a data file of any size) and run on the blocking
//   pool; async bodies are coroutines on the runtime.
// - A body is one function, handed the hidden arguments its helper names
//   and then the payload values in the order of the keys: calls(f) the
//   values alone, in_data_dir(f) the data directory first, on_program(f) the
//   program state, on_program_files(f) the program state and the data
//   directory, on_engine(f) the session engine (f may be a member of
//   it). The async forms await what f starts, or answer at once what it
//   returns: awaits(f), awaits_in_turn(f) (as awaits, once the program lets
//   one more of the pages' service calls go out), awaits_engine(f),
//   awaits_account(f) (the account state), awaits_records(f) (the account
//   state and its sign-in records) and in_context(f) (the call's whole
//   Context).
// - A function's last parameter may be a service call's limits, which stay
//   at their defaults. What it returns is answered as answer(x) does: a
//   value, an optional, a list, a record with to_json(const T&), a Status
//   or a Result<T>; nothing is null.
// - The table is checked when it is first built: a function must take the
//   listed keys' kinds in their order, and an entry must name the hidden
//   arguments its helper hands over.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app/account_wiring.hpp"
#include "app/autostart.hpp"
#include "app/dispatcher.hpp"
#include "app/prereq.hpp"
#include "app/program_state.hpp"
#include "app/sound_settings.hpp"
#include "app/stubs.hpp"
#include "auth/account.hpp"
#include "auth/stats.hpp"
#include "focus/focus.hpp"
#include "hotkey/commands.hpp"
#include "hotkey/config.hpp"
#include "services/agents.hpp"
#include "services/integrations.hpp"
#include "shell/shell.hpp"
#include "userdata/history.hpp"
#include "userdata/userdata.hpp"

namespace quorl::app {

json::Ordered to_json(const LocationInfo& info) {
  json::Ordered j = json::Ordered::object();
  j["latitude"] = info.latitude;
  j["longitude"] = info.longitude;
  j["status"] = info.status;
  return j;
}

namespace {

using Engine = session::SessionEngine;

// The shell outlives every task that emits through it.
std::shared_ptr<EventSink> events_of(const Context& c) {
  if (c.events) return c.events;
  return std::shared_ptr<EventSink>(c.app, [](EventSink*) {});
}

// The program's engine; none before the set-up step made it, or outside the
// program.
std::shared_ptr<Engine> engine_of(const Context& c) {
  return c.program != nullptr ? c.program->engine.get() : nullptr;
}

Answer not_ready() {
  return fail("Voice sessions are not ready yet");
}

// ---- calling one function with the call's arguments ------------------------

template <class F>
struct Signature;
template <class R, class... P, bool E>
struct Signature<R (*)(P...) noexcept(E)> {
  using Params = std::tuple<P...>;
};
template <class R, class C, class... P, bool E>
struct Signature<R (C::*)(P...) noexcept(E)> {
  using Params = std::tuple<C&, P...>;
};
template <class R, class C, class... P, bool E>
struct Signature<R (C::*)(P...) const noexcept(E)> {
  using Params = std::tuple<const C&, P...>;
};

// The time limits of a service call, which a command leaves at their defaults.
template <class T>
constexpr bool kIsLimits =
    std::is_same_v<T, services::Limits> || std::is_same_v<T, auth::AutoSignInLimits> ||
    std::is_same_v<T, auth::StatsLimits>;

// The parameters of F after its `Hidden` first ones: the payload values, and
// perhaps a last one for a service call's limits.
template <class F, std::size_t Hidden>
struct Payload {
  using Params = typename Signature<F>::Params;
  static constexpr std::size_t kAll = std::tuple_size_v<Params>;
  static_assert(kAll >= Hidden, "a function that takes fewer arguments than its helper hands");

  static constexpr bool ends_in_limits() {
    if constexpr (kAll > Hidden) {
      return kIsLimits<std::decay_t<std::tuple_element_t<kAll - 1, Params>>>;
    } else {
      return false;
    }
  }
  static constexpr bool kLimits = ends_in_limits();
  static constexpr std::size_t kValues = kAll - Hidden - (kLimits ? 1 : 0);

  template <std::size_t I>
  using Value = std::decay_t<std::tuple_element_t<Hidden + I, Params>>;

  static std::vector<Kind> kinds() { return kinds_of(std::make_index_sequence<kValues>()); }

  template <std::size_t... I>
  static std::vector<Kind> kinds_of(std::index_sequence<I...>) {
    return {json::kind_of<Value<I>>()...};
  }
};

template <class F, std::size_t... I, class... Hidden>
decltype(auto) call_with(F f, [[maybe_unused]] const Args& a, std::index_sequence<I...>,
                         Hidden&&... hidden) {
  using P = Payload<F, sizeof...(Hidden)>;
  if constexpr (P::kLimits) {
    using Limits = std::decay_t<std::tuple_element_t<P::kAll - 1, typename P::Params>>;
    return std::invoke(f, std::forward<Hidden>(hidden)...,
                       a.at<typename P::template Value<I>>(I)..., Limits{});
  } else {
    return std::invoke(f, std::forward<Hidden>(hidden)...,
                       a.at<typename P::template Value<I>>(I)...);
  }
}

// f with the hidden arguments, then the payload values.
template <class F, class... Hidden>
decltype(auto) call(F f, const Args& a, Hidden&&... hidden) {
  constexpr std::size_t values = Payload<F, sizeof...(Hidden)>::kValues;
  return call_with(f, a, std::make_index_sequence<values>(), std::forward<Hidden>(hidden)...);
}

// A body with what the table checks of it: the kinds of the keys its
// function takes and the hidden arguments its helper hands over.
template <class Body>
struct Bound {
  Body body;
  std::vector<Kind> kinds;
  unsigned needs = kNone;
};

template <class Body, class F, std::size_t Hidden, class Fn>
Bound<Body> bind(unsigned needs, Fn body) {
  return {Body(std::move(body)), Payload<F, Hidden>::kinds(), needs};
}

template <class Body>
Command entry(std::string_view name, Run run, std::vector<ArgSpec> args, unsigned hidden,
              Bound<Body> bound) {
  const bool fits = std::ranges::equal(args, bound.kinds, {}, &ArgSpec::kind);
  if (!fits) {
    throw std::logic_error(fmt::format("the keys of command `{}` are not what it takes", name));
  }
  if ((bound.needs & ~hidden) != 0) {
    throw std::logic_error(fmt::format("command `{}` lacks a hidden argument it uses", name));
  }
  if constexpr (std::is_same_v<Body, SyncBody>) {
    return {name, run, std::move(args), hidden, std::move(bound.body), {}};
  } else {
    return {name, run, std::move(args), hidden, {}, std::move(bound.body)};
  }
}

Command sync(std::string_view name, std::vector<ArgSpec> args, unsigned hidden,
             Bound<SyncBody> body) {
  return entry(name, Run::Sync, std::move(args), hidden, std::move(body));
}

Command blocking(std::string_view name, std::vector<ArgSpec> args, unsigned hidden,
                 Bound<SyncBody> body) {
  return entry(name, Run::Blocking, std::move(args), hidden, std::move(body));
}

Command async(std::string_view name, std::vector<ArgSpec> args, unsigned hidden,
              Bound<AsyncBody> body) {
  return entry(name, Run::Async, std::move(args), hidden, std::move(body));
}

// ---- the helpers -----------------------------------------------------------

// What f answers; nothing is null.
template <class G>
Answer answer_of(G run) {
  if constexpr (std::is_void_v<std::invoke_result_t<G>>) {
    run();
    return null_answer();
  } else {
    return answer(run());
  }
}

template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<asio::awaitable<T>> : std::true_type {};

// Runs what `begin` starts on the runtime, keeping the call's context and
// arguments for as long; a function that starts nothing answers at once.
template <class Begin>
asio::awaitable<Answer> awaited(Begin begin, Context c, Args a) {
  using R = std::invoke_result_t<Begin&, const Context&, const Args&>;
  if constexpr (!is_awaitable<R>::value) {
    co_return answer_of([&] { return begin(c, a); });
  } else {
    auto running = begin(c, a);
    if constexpr (std::is_void_v<typename R::value_type>) {
      co_await std::move(running);
      co_return null_answer();
    } else {
      auto result = co_await std::move(running);
      co_return answer(result);
    }
  }
}

// As awaited, once the program lets one more of the pages' service calls
// go out.
template <class Begin>
asio::awaitable<Answer> in_turn(Begin begin, Context c, Args a) {
  const auto turn = co_await c.program->service_calls.acquire();
  auto running = awaited(std::move(begin), std::move(c), std::move(a));
  co_return co_await std::move(running);
}

asio::awaitable<Answer> at_once(Answer answer) {
  co_return answer;
}

// f with the payload values.
template <class F>
Bound<SyncBody> calls(F f) {
  return bind<SyncBody, F, 0>(
      kNone, [f](const Context&, const Args& a) { return answer_of([&] { return call(f, a); }); });
}

// f with the application data directory first.
template <class F>
Bound<SyncBody> in_data_dir(F f) {
  return bind<SyncBody, F, 1>(kNone, [f](const Context& c, const Args& a) {
    return answer_of([&] { return call(f, a, c.data_dir); });
  });
}

// f with the program state first.
template <class F>
Bound<SyncBody> on_program(F f) {
  return bind<SyncBody, F, 1>(kProgram, [f](const Context& c, const Args& a) {
    return answer_of([&] { return call(f, a, *c.program); });
  });
}

// f with the program state and the data directory first.
template <class F>
Bound<SyncBody> on_program_files(F f) {
  return bind<SyncBody, F, 2>(kProgram, [f](const Context& c, const Args& a) {
    return answer_of([&] { return call(f, a, *c.program, c.data_dir); });
  });
}

// f on the session engine; before it exists, sessions are not ready.
template <class F>
Bound<SyncBody> on_engine(F f) {
  return bind<SyncBody, F, 1>(kNone, [f](const Context& c, const Args& a) {
    auto e = engine_of(c);
    if (!e) return not_ready();
    return answer_of([&] { return call(f, a, *e); });
  });
}

template <class F>
Bound<AsyncBody> awaits(F f) {
  return bind<AsyncBody, F, 0>(kNone, [f](Context c, Args a) {
    return awaited([f](const Context&, const Args& args) { return call(f, args); }, std::move(c),
                   std::move(a));
  });
}

// As awaits, in its turn among the pages' service calls.
template <class F>
Bound<AsyncBody> awaits_in_turn(F f) {
  return bind<AsyncBody, F, 0>(kProgram, [f](Context c, Args a) {
    return in_turn([f](const Context&, const Args& args) { return call(f, args); }, std::move(c),
                   std::move(a));
  });
}

template <class F>
Bound<AsyncBody> awaits_engine(F f) {
  return bind<AsyncBody, F, 1>(kNone, [f](Context c, Args a) {
    auto e = engine_of(c);
    if (!e) return at_once(not_ready());
    // The engine stays for as long as the call.
    return awaited([f, e](const Context&, const Args& args) { return call(f, args, *e); },
                   std::move(c), std::move(a));
  });
}

template <class F>
Bound<AsyncBody> awaits_account(F f) {
  return bind<AsyncBody, F, 1>(kAccount, [f](Context c, Args a) {
    return awaited(
        [f](const Context& context, const Args& args) { return call(f, args, *context.account); },
        std::move(c), std::move(a));
  });
}

template <class F>
Bound<AsyncBody> awaits_records(F f) {
  return bind<AsyncBody, F, 2>(kApp | kAccount, [f](Context c, Args a) {
    return awaited(
        [f](const Context& context, const Args& args) {
          return call(f, args, *context.account, account_records(*context.app, *context.account));
        },
        std::move(c), std::move(a));
  });
}

template <class F>
Bound<AsyncBody> in_context(F f) {
  return bind<AsyncBody, F, 1>(kNone, [f](Context c, Args a) {
    return awaited([f](const Context& context, const Args& args) { return call(f, args, context); },
                   std::move(c), std::move(a));
  });
}

// ---- bodies that are not one function of their module as it stands ---------

std::optional<PrereqStatus> prereq_status(const ProgramState& program) {
  return program.prereq.get();
}

void enable_wand_screenshot(ProgramState& program, bool enabled) {
  set_wand_screenshot_enabled(*program.screen_context, enabled);
}

Status open_address(const std::string& url) {
  return open_url(url);
}

json::Ordered hotkey_config(ProgramState& program, const std::filesystem::path& data_dir) {
  return hotkey::config::to_json(hotkey::get_hotkey_config(data_dir, program.hotkeys));
}

Status update_hotkeys(ProgramState& program, const std::filesystem::path& data_dir,
                      std::string dictation_key, std::string wand_key, std::string agent_key) {
  return hotkey::update_hotkey_config(data_dir, std::move(dictation_key), std::move(wand_key),
                                      std::move(agent_key), program.hotkeys);
}

asio::awaitable<Status> start_session(Engine& e) {
  return e.start_session();
}

asio::awaitable<Status> start_agent_session(Engine& e) {
  return e.start_agent_session();
}

asio::awaitable<Status> start_wand_session(Engine& e) {
  return e.start_wand_session();
}

asio::awaitable<Result<auth::SignedIn>> sign_in_google(auth::AuthState& account,
                                                       auth::Records records) {
  return auth::auth_sign_in_google(account, std::move(records),
                                   [](const std::string& url) { return launch_url(url); });
}

// The stream's events go where the call's go.
Status start_creator_stream(const Context& c, std::string gateway_url, std::string token,
                            std::string session_id) {
  return c.program->creator_streams.start(gateway_url, std::move(token), session_id, events_of(c));
}

std::vector<Command> build_table() {
  std::vector<Command> t = {
      // Desktop prerequisites
      sync("get_prereq_status", {}, kProgram, on_program(prereq_status)),
      sync("recheck_prereq_status", {}, kProgram, on_program(prereq_status)),

      // Platform stubs
      sync("check_mic_access", {}, kNone, calls(check_mic_access)),
      sync("request_mic_access", {}, kNone, calls(request_mic_access)),
      sync("open_mic_settings", {}, kNone, calls(open_mic_settings)),
      blocking("open_microphone_settings", {}, kNone, calls(open_microphone_settings)),
      blocking("microphone_settings_available", {}, kNone, calls(microphone_settings_available)),
      sync("open_accessibility_settings", {}, kNone, calls(open_settings_unsupported)),
      sync("open_screen_recording_settings", {}, kNone, calls(open_settings_unsupported)),
      sync("open_location_settings", {}, kNone, calls(open_settings_unsupported)),
      sync("get_location", {}, kNone, calls(get_location)),
      sync("get_location_status", {}, kNone, calls(get_location_status)),
      sync("request_location_permission", {}, kNone, calls(request_location_permission)),
      sync("is_hotkey_active", {}, kNone, calls(is_hotkey_active)),
      async("check_imessage_local", {}, kNone, awaits(check_imessage_local)),
      sync("set_wand_screenshot_enabled", {flag("enabled")}, kProgram,
           on_program(enable_wand_screenshot)),
      blocking("open_url", {text("url")}, kNone, calls(open_address)),

      // Desktop integration
      blocking("set_autostart_enabled", {flag("enabled")}, kNone,
               calls(autostart::set_autostart_enabled)),
      blocking("get_autostart_enabled", {}, kNone, calls(autostart::get_autostart_enabled)),

      // Voice sessions
      async("start_session", {}, kApp, awaits_engine(start_session)),
      async("start_agent_session", {}, kApp, awaits_engine(start_agent_session)),
      async("start_wand_session", {}, kApp, awaits_engine(start_wand_session)),
      async("stop_session", {}, kApp, awaits_engine(&Engine::stop_session)),
      sync("update_language_settings",
           {text("mode"), text("inputLang"), text("outputLang"), opt_text("dictationMode")}, kNone,
           on_engine(&Engine::update_language_settings)),
      sync("get_agent_outcome", {}, kNone, on_engine(&Engine::get_agent_outcome)),
      sync("get_final_text", {}, kNone, on_engine(&Engine::get_final_text)),
      async("stop_speaking", {}, kNone, awaits_engine(&Engine::stop_speaking)),
      async("inject_text", {text("text")}, kApp, awaits_engine(&Engine::inject_text)),
      async("response_popup_inject", {text("text")}, kApp,
            awaits_engine(&Engine::response_popup_inject)),
      async("close_response_popup", {}, kApp, awaits_engine(&Engine::close_response_popup)),

      // Hotkeys and focus
      sync("get_hotkey_config", {}, kApp | kProgram, on_program_files(hotkey_config)),
      sync("update_hotkey_config", {text("dictationKey"), text("wandKey"), text("agentKey")},
           kApp | kProgram, on_program_files(update_hotkeys)),
      blocking("test_focus_detection", {}, kNone, calls(focus::test_focus_detection)),

      // History, dictionary, snippets: whole files read and rewritten, which
      // may be large, so never on the GTK thread
      blocking("history_get_entries", {opt_text("mode"), opt_count("limit"), opt_count("offset")},
               kApp, in_data_dir(history::history_get_entries)),
      blocking("history_delete_entry", {text("id")}, kApp,
               in_data_dir(history::history_delete_entry)),
      blocking("history_clear_all", {}, kApp, in_data_dir(history::history_clear_all)),
      blocking("load_dictionary", {}, kApp, in_data_dir(userdata::load_dictionary_entries)),
      blocking("save_dictionary_entry", {opt_text("id"), text("word")}, kApp,
               in_data_dir(userdata::save_dictionary_entry)),
      blocking("delete_dictionary_entry", {text("id")}, kApp,
               in_data_dir(userdata::delete_dictionary_entry)),
      blocking("load_snippets", {}, kApp, in_data_dir(userdata::load_snippet_entries)),
      blocking("save_snippet_entry", {opt_text("id"), text("title"), text("content")}, kApp,
               in_data_dir(userdata::save_snippet_entry)),
      blocking("delete_snippet_entry", {text("id")}, kApp,
               in_data_dir(userdata::delete_snippet_entry)),

      // Account
      async("auth_sign_in_google", {}, kApp | kAccount, awaits_records(sign_in_google)),
      async("auth_sign_in_email", {text("email"), text("password")}, kApp | kAccount,
            awaits_records(auth::auth_sign_in_email)),
      async("auth_sign_up_email", {text("email"), text("password")}, kApp | kAccount,
            awaits_records(auth::auth_sign_up_email)),
      async("auth_send_password_reset", {text("email")}, kAccount,
            awaits_account(auth::auth_send_password_reset)),
      async("auth_sign_out", {}, kApp | kAccount, awaits_records(auth::auth_sign_out)),
      async("auth_get_user", {}, kAccount, awaits_account(auth::auth_get_user)),
      async("auth_get_token", {}, kApp | kAccount, awaits_records(auth::get_fresh_token)),
      async("auth_check_saved", {}, kApp | kAccount, awaits_records(auth::auth_check_saved)),
      async("fetch_user_stats", {}, kApp | kAccount, awaits_records(auth::fetch_user_stats)),

      // Connected services
      async("integration_start_auth", {text("service"), text("gatewayUrl"), text("token")},
            kProgram, awaits_in_turn(integrations::integration_start_auth)),
      async("integration_check_status", {text("service"), text("gatewayUrl"), text("token")},
            kProgram, awaits_in_turn(integrations::integration_check_status)),
      async("integration_disconnect", {text("service"), text("gatewayUrl"), text("token")},
            kProgram, awaits_in_turn(integrations::integration_disconnect)),
      async("whatsapp_start_qr", {text("gatewayUrl"), text("token")}, kProgram,
            awaits_in_turn(integrations::whatsapp_start_qr)),
      async("whatsapp_pair_phone", {text("phone"), text("gatewayUrl"), text("token")}, kProgram,
            awaits_in_turn(integrations::whatsapp_pair_phone)),
      async("composio_list_apps", {text("gatewayUrl"), text("token")}, kProgram,
            awaits_in_turn(integrations::composio_list_apps)),
      async("composio_connect", {text("app"), text("gatewayUrl"), text("token")}, kProgram,
            awaits_in_turn(integrations::composio_connect)),
      async("composio_disconnect", {text("app"), text("gatewayUrl"), text("token")}, kProgram,
            awaits_in_turn(integrations::composio_disconnect)),
      async("agent_api_call",
            {text("gatewayUrl"), text("token"), text("method"), text("path"), opt_text("body")},
            kProgram, awaits_in_turn(agents::agent_api_call)),
      async("creator_stream", {text("gatewayUrl"), text("token"), text("sessionId")},
            kApp | kProgram, in_context(start_creator_stream)),
  };
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return t;
}

}  // namespace

std::span<const Command> command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

}  // namespace quorl::app
