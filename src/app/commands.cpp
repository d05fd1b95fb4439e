// The table of the pages' commands, one row each:
//
//   sync|blocking|async|service(name, {payload keys}, body)
//
// - The payload keys are read in the listed order before the body runs:
//   text("key") a JSON string, opt_text("key") a string, null or absent,
//   opt_count("key") a non-negative integer, null or absent, flag("key")
//   true or false. Keys not listed are ignored.
// - The body is a plain lambda (or a function) that reads its payload
//   values by name from `const Args&` and names by its parameters the rest
//   of the program it reaches: `auth::AuthState&` the account state,
//   `auth::Records` the account's sign-in records (in the program's
//   key-value stores), `ProgramState&` the program state, `Engine&` the
//   session engine, `const Dir&` the application data directory, `const
//   Events&` where the command's background work sends its events. What a
//   command needs is read from those types when the row is compiled, and the
//   dispatcher rejects a call whose context lacks it before the body runs;
//   sessions answer that they are not ready while the engine is not made.
// - sync bodies run on the GTK thread and must be short; blocking bodies are
//   sync commands that wait on the outside world (a launcher, the
//   accessibility bus, a data file of any size) and run on the blocking
//   pool; async bodies start a coroutine on the runtime (or answer at once
//   what they return); service bodies are async ones that wait for their
//   turn among the pages' calls to the API service.
// - What a body returns is answered as answer(x) does: a value, an optional,
//   a list, a record with to_json(const T&), a Status or a Result<T>;
//   nothing is null.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/account_wiring.hpp"
#include "app/autostart.hpp"
#include "app/dispatcher.hpp"
#include "app/opener.hpp"
#include "app/prereq.hpp"
#include "app/program_state.hpp"
#include "app/sound_settings.hpp"
#include "app/stubs.hpp"
#include "auth/account.hpp"
#include "auth/stats.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "focus/focus.hpp"
#include "hotkey/commands.hpp"
#include "hotkey/config.hpp"
#include "http/origin.hpp"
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
using Dir = std::filesystem::path;
using Events = std::shared_ptr<EventSink>;

// What this build lacks to work at all (none in a build made with Quorl's
// settings), as the welcome page tells the user: {"missing": [sentence]}.
json::Ordered build_setup(const auth::IdentitySettings& identity, const std::string& gateway) {
  json::Ordered missing = json::Ordered::array();
  if (identity.api_key.empty()) {
    missing.push_back(
        "a key for Quorl's sign-in service (FIREBASE_API_KEY), so signing in cannot work");
  }
  if (identity.client_id.empty()) {
    missing.push_back("a Google client (GOOGLE_CLIENT_ID), so Google sign-in cannot work");
  }
  const auto origin = http::origin_of(gateway);
  if (!origin || origin->host.ends_with(".invalid")) {
    missing.push_back(
        "the address of Quorl's service (QUORL_GATEWAY_URL), so dictation cannot reach it");
  }
  return json::Ordered{{"missing", std::move(missing)}};
}

// The sign-in address in the browser; where none can be opened, the page is
// given it to copy ("sign-in-address"), and the sign-in waits for the
// browser the user opens it in all the same.
Status open_or_offer_sign_in(const std::string& url, const Events& events) {
  auto opened = launch_url(url);
  if (opened) return opened;
  QLOG_WARN("quorl::auth",
            "No browser opened for the Google sign-in ({}); the address is shown "
            "to copy",
            opened.error());
  if (events) events->emit("sign-in-address", json::Ordered(url));
  return {};
}

// ---- handing a body what its parameters name --------------------------------

template <class F>
struct Params : Params<decltype(&F::operator())> {};
template <class R, class... P, bool E>
struct Params<R (*)(P...) noexcept(E)> {
  using type = std::tuple<P...>;
  using result = R;
};
template <class R, class C, class... P, bool E>
struct Params<R (C::*)(P...) const noexcept(E)> {
  using type = std::tuple<P...>;
  using result = R;
};

template <class F>
using BodyResult = typename Params<std::decay_t<F>>::result;

template <class P>
constexpr Need need_of() {
  using D = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<D, auth::AuthState>) {
    return kAccount;
  } else if constexpr (std::is_same_v<D, auth::Records>) {
    return Need(kAccount | kProgram);
  } else if constexpr (std::is_same_v<D, ProgramState>) {
    return kProgram;
  } else if constexpr (std::is_same_v<D, Events>) {
    return kEvents;
  } else {
    static_assert(std::is_same_v<D, Args> || std::is_same_v<D, Engine> || std::is_same_v<D, Dir>,
                  "a body's parameter is something the dispatcher does not hand over");
    return kNone;
  }
}

template <class F>
constexpr unsigned needs_of() {
  return []<class... P>(std::type_identity<std::tuple<P...>>) {
    return (0u | ... | unsigned(need_of<P>()));
  }(std::type_identity<typename Params<std::decay_t<F>>::type>());
}

template <class F>
constexpr bool kTakesEngine = []<class... P>(std::type_identity<std::tuple<P...>>) {
  return (false || ... || std::is_same_v<std::remove_cvref_t<P>, Engine>);
}(std::type_identity<typename Params<std::decay_t<F>>::type>());

// One call's context and payload, and its engine when the body takes one.
struct Reached {
  const Context& context;
  const Args& args;
  Engine* engine = nullptr;
};

template <class T>
struct Tag {};

const Args& reach(Tag<Args>, const Reached& r) {
  return r.args;
}
auth::AuthState& reach(Tag<auth::AuthState>, const Reached& r) {
  return *r.context.account;
}
auth::Records reach(Tag<auth::Records>, const Reached& r) {
  return account_records(r.context.program->stores, r.context.data_dir, *r.context.account);
}
ProgramState& reach(Tag<ProgramState>, const Reached& r) {
  return *r.context.program;
}
const Events& reach(Tag<Events>, const Reached& r) {
  return r.context.events;
}
const Dir& reach(Tag<Dir>, const Reached& r) {
  return r.context.data_dir;
}
Engine& reach(Tag<Engine>, const Reached& r) {
  return *r.engine;
}

template <class F>
decltype(auto) invoke_body(const F& body, const Reached& r) {
  return []<class... P>(const F& f, const Reached& reached,
                        std::type_identity<std::tuple<P...>>) -> decltype(auto) {
    return std::invoke(f, reach(Tag<std::remove_cvref_t<P>>(), reached)...);
  }(body, r, std::type_identity<typename Params<std::decay_t<F>>::type>());
}

// The program's engine; none before the set-up step made it, or outside the
// program.
std::shared_ptr<Engine> engine_of(const Context& c) {
  return c.program != nullptr ? c.program->engine.get() : nullptr;
}

Answer not_ready() {
  return fail("Voice sessions are not ready yet");
}

// What a call of f answers; nothing is null.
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

template <class F>
SyncBody sync_body(F body) {
  static_assert(!is_awaitable<BodyResult<F>>::value, "a coroutine body belongs in an async row");
  return [body](const Context& c, const Args& a) {
    std::shared_ptr<Engine> engine;
    if constexpr (kTakesEngine<F>) {
      engine = engine_of(c);
      if (!engine) return not_ready();
    }
    const Reached reached{c, a, engine.get()};
    return answer_of([&] { return invoke_body(body, reached); });
  };
}

// Runs what the body starts, keeping the call's context, arguments and
// engine for as long; a body that starts nothing answers at once.
template <class F>
asio::awaitable<Answer> run_body(F body, Context c, Args a) {
  std::shared_ptr<Engine> engine;
  if constexpr (kTakesEngine<F>) {
    engine = engine_of(c);
    if (!engine) co_return not_ready();
  }
  const Reached reached{c, a, engine.get()};
  using R = BodyResult<F>;
  if constexpr (!is_awaitable<R>::value) {
    co_return answer_of([&] { return invoke_body(body, reached); });
  } else {
    auto running = invoke_body(body, reached);
    if constexpr (std::is_void_v<typename R::value_type>) {
      co_await std::move(running);
      co_return null_answer();
    } else {
      auto result = co_await std::move(running);
      co_return answer(result);
    }
  }
}

// As run_body, once the program lets one more of the pages' service calls
// go out.
template <class F>
asio::awaitable<Answer> in_turn(F body, Context c, Args a) {
  const auto turn = co_await c.program->service_calls.acquire();
  auto running = run_body(std::move(body), std::move(c), std::move(a));
  co_return co_await std::move(running);
}

// ---- the row forms -----------------------------------------------------------

template <class F>
Command sync(std::string_view name, std::vector<ArgSpec> keys, F body) {
  return {name, Run::Sync, std::move(keys), needs_of<F>(), sync_body(std::move(body)), {}};
}

template <class F>
Command blocking(std::string_view name, std::vector<ArgSpec> keys, F body) {
  return {name, Run::Blocking, std::move(keys), needs_of<F>(), sync_body(std::move(body)), {}};
}

template <class F>
Command async(std::string_view name, std::vector<ArgSpec> keys, F body) {
  AsyncBody run = [body](Context c, Args a) { return run_body(body, std::move(c), std::move(a)); };
  return {name, Run::Async, std::move(keys), needs_of<F>(), {}, std::move(run)};
}

template <class F>
Command service(std::string_view name, std::vector<ArgSpec> keys, F body) {
  AsyncBody run = [body](Context c, Args a) { return in_turn(body, std::move(c), std::move(a)); };
  return {name, Run::Async, std::move(keys), needs_of<F>() | kProgram, {}, std::move(run)};
}

// A call to the API service about one thing: the key that names it, then
// the service's address and the sign-in token; its time limits stay at
// their defaults.
template <auto call>
Command about(std::string_view name, std::string_view key) {
  return service(name, {text(key), text("gatewayUrl"), text("token")}, [key](const Args& a) {
    return call(a.text(key), a.text("gatewayUrl"), a.text("token"), services::Limits{});
  });
}

// An entry of a data file removed by the id the page names.
template <auto remove>
Command remove_by_id(std::string_view name) {
  return blocking(name, {text("id")},
                  [](const Dir& dir, const Args& a) { return remove(dir, a.text("id")); });
}

// A page of a long list, as far as the section shows it: the entries that
// match the query, from the offset on.
template <auto page>
Command list_page(std::string_view name) {
  return blocking(name, {opt_text("query"), opt_count("offset"), opt_count("limit")},
                  [](const Dir& dir, const Args& a) {
                    return page(dir, a.opt_text("query").value_or(""),
                                a.opt_count("offset").value_or(0),
                                a.opt_count("limit").value_or(userdata::kPageEntries));
                  });
}

// ---- the table ---------------------------------------------------------------

std::vector<Command> build_table() {
  std::vector<Command> t = {
      // Desktop prerequisites
      sync("get_prereq_status", {}, [](const ProgramState& p) { return p.prereq.for_pages(); }),
      sync("recheck_prereq_status", {}, [](const ProgramState& p) { return p.prereq.for_pages(); }),

      // Platform stubs
      sync("check_mic_access", {}, check_mic_access),
      sync("get_build_setup", {},
           [](const auth::AuthState& s) {
             return build_setup(s.settings(), settings::gateway_url());
           }),
      sync("request_mic_access", {}, request_mic_access),
      sync("open_mic_settings", {}, open_mic_settings),
      blocking("open_microphone_settings", {}, [] { return open_microphone_settings(); }),
      blocking("microphone_settings_available", {}, [] { return microphone_settings_available(); }),
      sync("get_location", {}, get_location),
      sync("get_location_status", {}, get_location_status),
      sync("request_location_permission", {}, request_location_permission),
      sync("is_hotkey_active", {}, is_hotkey_active),
      async("check_imessage_local", {}, check_imessage_local),
      sync("set_wand_screenshot_enabled", {flag("enabled")},
           [](ProgramState& p, const Args& a) {
             set_wand_screenshot_enabled(*p.screen_context, a.flag("enabled"));
           }),
      blocking("open_url", {text("url")}, [](const Args& a) { return open_url(a.text("url")); }),

      // Desktop integration
      blocking("set_autostart_enabled", {flag("enabled")},
               [](const Args& a) { return autostart::set_autostart_enabled(a.flag("enabled")); }),
      blocking("get_autostart_enabled", {}, autostart::get_autostart_enabled),

      // Voice sessions
      async("start_session", {}, [](Engine& e) { return e.start_session(); }),
      async("start_agent_session", {}, [](Engine& e) { return e.start_agent_session(); }),
      async("start_wand_session", {}, [](Engine& e) { return e.start_wand_session(); }),
      async("stop_session", {}, [](Engine& e) { return e.stop_session(); }),
      sync("update_language_settings",
           {text("mode"), text("inputLang"), text("outputLang"), opt_text("dictationMode")},
           [](Engine& e, const Args& a) {
             e.update_language_settings(a.text("mode"), a.text("inputLang"), a.text("outputLang"),
                                        a.opt_text("dictationMode"));
           }),
      sync("get_agent_outcome", {}, [](const Engine& e) { return e.get_agent_outcome(); }),
      sync("get_final_text", {}, [](Engine& e) { return e.get_final_text(); }),
      sync("get_untyped_reason", {}, [](const Engine& e) { return e.get_untyped_reason(); }),
      async("stop_speaking", {}, [](Engine& e) { return e.stop_speaking(); }),
      async("inject_text", {text("text")},
            [](Engine& e, const Args& a) { return e.inject_text(a.text("text")); }),
      async("response_popup_inject", {text("text")},
            [](Engine& e, const Args& a) { return e.response_popup_inject(a.text("text")); }),
      async("close_response_popup", {}, [](Engine& e) { return e.close_response_popup(); }),

      // Hotkeys and focus
      sync("get_hotkey_config", {},
           [](ProgramState& p, const Dir& dir) {
             return hotkey::config::to_json(hotkey::get_hotkey_config(dir, p.hotkeys));
           }),
      sync("update_hotkey_config", {text("dictationKey"), text("wandKey"), text("agentKey")},
           [](ProgramState& p, const Dir& dir, const Args& a) {
             return hotkey::update_hotkey_config(dir, a.text("dictationKey"), a.text("wandKey"),
                                                 a.text("agentKey"), p.hotkeys);
           }),
      blocking("test_focus_detection", {}, focus::test_focus_detection),

      // History, dictionary, snippets: whole files read and rewritten, which
      // may be large, so never on the GTK thread
      blocking("history_get_entries", {opt_text("mode"), opt_count("limit"), opt_count("offset")},
               [](const Dir& dir, const Args& a) {
                 return history::history_get_entries(dir, a.opt_text("mode"), a.opt_count("limit"),
                                                     a.opt_count("offset"));
               }),
      remove_by_id<history::history_delete_entry>("history_delete_entry"),
      blocking("history_clear_all", {}, history::history_clear_all),
      blocking("load_dictionary", {}, userdata::load_dictionary_entries),
      blocking("load_snippets", {}, userdata::load_snippet_entries),
      list_page<userdata::dictionary_page>("load_dictionary_page"),
      list_page<userdata::snippets_page>("load_snippets_page"),
      blocking("save_dictionary_entry", {opt_text("id"), text("word")},
               [](const Dir& dir, const Args& a) {
                 return userdata::save_dictionary_entry(dir, a.opt_text("id"), a.text("word"));
               }),
      blocking("save_snippet_entry", {opt_text("id"), text("title"), text("content")},
               [](const Dir& dir, const Args& a) {
                 return userdata::save_snippet_entry(dir, a.opt_text("id"), a.text("title"),
                                                     a.text("content"));
               }),
      remove_by_id<userdata::delete_dictionary_entry>("delete_dictionary_entry"),
      remove_by_id<userdata::delete_snippet_entry>("delete_snippet_entry"),

      // Account
      async("auth_sign_in_google", {},
            [](auth::AuthState& s, auth::Records r, const Events& events) {
              return auth::auth_sign_in_google(s, std::move(r), [events](const std::string& url) {
                return open_or_offer_sign_in(url, events);
              });
            }),
      async("auth_sign_in_email", {text("email"), text("password")},
            [](auth::AuthState& s, auth::Records r, const Args& a) {
              return auth::auth_sign_in_email(s, std::move(r), a.text("email"), a.text("password"));
            }),
      async("auth_sign_up_email", {text("email"), text("password")},
            [](auth::AuthState& s, auth::Records r, const Args& a) {
              return auth::auth_sign_up_email(s, std::move(r), a.text("email"), a.text("password"));
            }),
      async("auth_send_password_reset", {text("email")},
            [](const auth::AuthState& s, const Args& a) {
              return auth::auth_send_password_reset(s, a.text("email"));
            }),
      async("auth_sign_out", {}, auth::auth_sign_out),
      async("auth_get_user", {}, auth::auth_get_user),
      async("auth_get_token", {}, auth::get_fresh_token),
      async("auth_check_saved", {},
            [](auth::AuthState& s, auth::Records r) {
              return auth::auth_check_saved(s, std::move(r));
            }),
      async("fetch_user_stats", {},
            [](auth::AuthState& s, auth::Records r) {
              return auth::fetch_user_stats(s, std::move(r));
            }),

      // Connected services
      about<integrations::integration_start_auth>("integration_start_auth", "service"),
      about<integrations::integration_check_status>("integration_check_status", "service"),
      about<integrations::integration_disconnect>("integration_disconnect", "service"),
      service("whatsapp_start_qr", {text("gatewayUrl"), text("token")},
              [](const Args& a) {
                return integrations::whatsapp_start_qr(a.text("gatewayUrl"), a.text("token"));
              }),
      about<integrations::whatsapp_pair_phone>("whatsapp_pair_phone", "phone"),
      service("composio_list_apps", {text("gatewayUrl"), text("token")},
              [](const Args& a) {
                return integrations::composio_list_apps(a.text("gatewayUrl"), a.text("token"));
              }),
      about<integrations::composio_connect>("composio_connect", "app"),
      about<integrations::composio_disconnect>("composio_disconnect", "app"),
      service("agent_api_call",
              {text("gatewayUrl"), text("token"), text("method"), text("path"), opt_text("body")},
              [](const Args& a) {
                return agents::agent_api_call(a.text("gatewayUrl"), a.text("token"),
                                              a.text("method"), a.text("path"), a.opt_text("body"));
              }),
      async("creator_stream", {text("gatewayUrl"), text("token"), text("sessionId")},
            [](ProgramState& p, const Events& events, const Args& a) {
              return p.creator_streams.start(a.text("gatewayUrl"), a.text("token"),
                                             a.text("sessionId"), events);
            }),
  };
  // The settings panels of other platforms, which this one does not have.
  for (const char* name : {"open_accessibility_settings", "open_screen_recording_settings",
                           "open_location_settings"}) {
    t.push_back(sync(name, {}, open_settings_unsupported));
  }
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return t;
}

}  // namespace

std::span<const Command> command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

}  // namespace quorl::app
