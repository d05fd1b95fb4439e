// The table of the pages' commands, one row each:
//
//   sync|blocking|async|service(name, keys(payload keys), body)
//   sync|blocking|async|service(name, {}, body)        (no payload keys)
//
// - The payload keys are read in the listed order before the body runs:
//   text("key") a JSON string (`const std::string&`), opt_text("key") a
//   string, null or absent (`const std::optional<std::string>&`),
//   opt_count("key") a non-negative integer, null or absent
//   (`std::optional<std::uint64_t>`), flag("key") true or false (`bool`).
//   Keys not listed are ignored.
// - The body is a plain lambda (or a function) whose last parameters are
//   the row's keys, in order and of those types (anything else does not
//   compile), and whose first ones name the rest of the program it
//   reaches: `auth::AuthState&` the account state,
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
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
template <class F>
using BodyParams = typename Params<std::decay_t<F>>::type;

// The parameters of a body that come before its row's `keys` keys: the
// parts of the program it reaches.
template <class T, class Seq>
struct HeadOf;
template <class T, std::size_t... I>
struct HeadOf<T, std::index_sequence<I...>> {
  using type = std::tuple<std::tuple_element_t<I, T>...>;
};
// (A body with fewer parameters than keys has none: check_body refuses it.)
template <class F, std::size_t keys>
using PartsOf =
    typename HeadOf<BodyParams<F>,
                    std::make_index_sequence<(std::tuple_size_v<BodyParams<F>> >= keys
                                                  ? std::tuple_size_v<BodyParams<F>> - keys
                                                  : 0)>>::type;

// Whether a body's last parameters are its row's keys, in order, as the
// types the keys are read as.
template <class F, class... K>
constexpr bool kTakesKeys = [] {
  constexpr std::size_t all = std::tuple_size_v<BodyParams<F>>;
  if constexpr (all < sizeof...(K)) {
    return false;
  } else {
    return []<std::size_t... J>(std::index_sequence<J...>) {
      return (
          true && ... &&
          std::is_same_v<
              std::remove_cvref_t<std::tuple_element_t<all - sizeof...(K) + J, BodyParams<F>>>, K>);
    }
    (std::index_sequence_for<K...>());
  }
}();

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
    static_assert(std::is_same_v<D, Engine> || std::is_same_v<D, Dir>,
                  "a body's parameter is something the dispatcher does not hand over");
    return kNone;
  }
}

template <class F, std::size_t keys>
constexpr unsigned needs_of() {
  return []<class... P>(std::type_identity<std::tuple<P...>>) {
    return (0u | ... | unsigned(need_of<P>()));
  }(std::type_identity<PartsOf<F, keys>>());
}

template <class F, std::size_t keys>
constexpr bool kTakesEngine = []<class... P>(std::type_identity<std::tuple<P...>>) {
  return (false || ... || std::is_same_v<std::remove_cvref_t<P>, Engine>);
}(std::type_identity<PartsOf<F, keys>>());

// One call's context and payload, and its engine when the body takes one.
struct Reached {
  const Context& context;
  const Args& args;
  Engine* engine = nullptr;
};

template <class T>
struct Tag {};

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

// The body called with the parts it names and then its keys' values.
template <class... K, class F>
decltype(auto) invoke_body(const F& body, const Reached& r) {
  using Parts = PartsOf<F, sizeof...(K)>;
  return [&]<std::size_t... I, std::size_t... J>(std::index_sequence<I...>,
                                                 std::index_sequence<J...>)
      ->decltype(auto) {
    return std::invoke(body,
                       reach(Tag<std::remove_cvref_t<std::tuple_element_t<I, Parts>>>(), r)...,
                       r.args.template at<K>(J)...);
  }
  (std::make_index_sequence<std::tuple_size_v<Parts>>(), std::index_sequence_for<K...>());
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

template <class... K, class F>
SyncBody sync_body(F body) {
  static_assert(!is_awaitable<BodyResult<F>>::value, "a coroutine body belongs in an async row");
  return [body](const Context& c, const Args& a) {
    std::shared_ptr<Engine> engine;
    if constexpr (kTakesEngine<F, sizeof...(K)>) {
      engine = engine_of(c);
      if (!engine) return not_ready();
    }
    const Reached reached{c, a, engine.get()};
    return answer_of([&] { return invoke_body<K...>(body, reached); });
  };
}

// Runs what the body starts, keeping the call's context, arguments and
// engine for as long; a body that starts nothing answers at once.
template <class... K, class F>
asio::awaitable<Answer> run_body(F body, Context c, Args a) {
  std::shared_ptr<Engine> engine;
  if constexpr (kTakesEngine<F, sizeof...(K)>) {
    engine = engine_of(c);
    if (!engine) co_return not_ready();
  }
  const Reached reached{c, a, engine.get()};
  using R = BodyResult<F>;
  if constexpr (!is_awaitable<R>::value) {
    co_return answer_of([&] { return invoke_body<K...>(body, reached); });
  } else {
    auto running = invoke_body<K...>(body, reached);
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
template <class... K, class F>
asio::awaitable<Answer> in_turn(F body, Context c, Args a) {
  const auto turn = co_await c.program->service_calls.acquire();
  auto running = run_body<K...>(std::move(body), std::move(c), std::move(a));
  co_return co_await std::move(running);
}

// ---- the row forms -----------------------------------------------------------

// What every row form checks of its body.
template <class F, class... K>
constexpr void check_body() {
  static_assert(kTakesKeys<F, K...>,
                "a body's last parameters are its row's keys, in order, as the types they are "
                "read as");
}

// A row whose body runs as a sync body (Sync, Blocking).
template <class... K, class F>
Command sync_row(Run run, std::string_view name, Keys<K...> row_keys, F body) {
  check_body<F, K...>();
  Command command{name, run, row_keys.list(), needs_of<F, sizeof...(K)>(), {}, {}};
  command.sync_body = sync_body<K...>(std::move(body));
  return command;
}

template <class... K, class F>
Command sync(std::string_view name, Keys<K...> row_keys, F body) {
  return sync_row(Run::Sync, name, row_keys, std::move(body));
}

template <class... K, class F>
Command blocking(std::string_view name, Keys<K...> row_keys, F body) {
  return sync_row(Run::Blocking, name, row_keys, std::move(body));
}

template <class... K, class F>
Command async(std::string_view name, Keys<K...> row_keys, F body) {
  check_body<F, K...>();
  Command command{name, Run::Async, row_keys.list(), needs_of<F, sizeof...(K)>(), {}, {}};
  command.async_body = [body](Context c, Args a) {
    return run_body<K...>(body, std::move(c), std::move(a));
  };
  return command;
}

template <class... K, class F>
Command service(std::string_view name, Keys<K...> row_keys, F body) {
  check_body<F, K...>();
  const unsigned needs = needs_of<F, sizeof...(K)>() | kProgram;
  Command command{name, Run::Async, row_keys.list(), needs, {}, {}};
  command.async_body = [body](Context c, Args a) {
    return in_turn<K...>(body, std::move(c), std::move(a));
  };
  return command;
}

// A call to the API service about one thing: the key that names it, then
// the service's address and the sign-in token; its time limits stay at
// their defaults.
template <auto call>
Command about(std::string_view name, std::string_view key) {
  return service(
      name, keys(text(key), text("gatewayUrl"), text("token")),
      [](const std::string& about, const std::string& gateway_url, const std::string& token) {
        return call(about, gateway_url, token, services::Limits{});
      });
}

// An entry of a data file removed by the id the page names.
template <auto remove>
Command remove_by_id(std::string_view name) {
  return blocking(name, keys(text("id")),
                  [](const Dir& dir, const std::string& id) { return remove(dir, id); });
}

// A page of a long list, as far as the section shows it: the entries that
// match the query, from the offset on.
template <auto page>
Command list_page(std::string_view name) {
  return blocking(name, keys(opt_text("query"), opt_count("offset"), opt_count("limit")),
                  [](const Dir& dir, const std::optional<std::string>& query,
                     std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
                    return page(dir, query.value_or(""), offset.value_or(0),
                                limit.value_or(userdata::kPageEntries));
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
      sync("set_wand_screenshot_enabled", keys(flag("enabled")),
           [](ProgramState& p, bool enabled) {
             set_wand_screenshot_enabled(*p.screen_context, enabled);
           }),
      blocking("open_url", keys(text("url")), [](const std::string& url) { return open_url(url); }),

      // Desktop integration
      blocking("set_autostart_enabled", keys(flag("enabled")),
               [](bool enabled) { return autostart::set_autostart_enabled(enabled); }),
      blocking("get_autostart_enabled", {}, autostart::get_autostart_enabled),

      // Voice sessions
      async("start_session", {}, [](Engine& e) { return e.start_session(); }),
      async("start_agent_session", {}, [](Engine& e) { return e.start_agent_session(); }),
      async("start_wand_session", {}, [](Engine& e) { return e.start_wand_session(); }),
      async("stop_session", {}, [](Engine& e) { return e.stop_session(); }),
      sync("update_language_settings",
           keys(text("mode"), text("inputLang"), text("outputLang"), opt_text("dictationMode")),
           [](Engine& e, const std::string& mode, const std::string& input_lang,
              const std::string& output_lang, const std::optional<std::string>& dictation_mode) {
             e.update_language_settings(mode, input_lang, output_lang, dictation_mode);
           }),
      sync("get_agent_outcome", {}, [](const Engine& e) { return e.get_agent_outcome(); }),
      sync("get_final_text", {}, [](Engine& e) { return e.get_final_text(); }),
      sync("get_untyped_reason", {}, [](const Engine& e) { return e.get_untyped_reason(); }),
      async("stop_speaking", {}, [](Engine& e) { return e.stop_speaking(); }),
      async("inject_text", keys(text("text")),
            [](Engine& e, const std::string& text) { return e.inject_text(text); }),
      async("response_popup_inject", keys(text("text")),
            [](Engine& e, const std::string& text) { return e.response_popup_inject(text); }),
      async("close_response_popup", {}, [](Engine& e) { return e.close_response_popup(); }),

      // Hotkeys and focus
      sync("get_hotkey_config", {},
           [](ProgramState& p, const Dir& dir) {
             return hotkey::config::to_json(hotkey::get_hotkey_config(dir, p.hotkeys));
           }),
      sync("update_hotkey_config", keys(text("dictationKey"), text("wandKey"), text("agentKey")),
           [](ProgramState& p, const Dir& dir, const std::string& dictation_key,
              const std::string& wand_key, const std::string& agent_key) {
             return hotkey::update_hotkey_config(dir, dictation_key, wand_key, agent_key,
                                                 p.hotkeys);
           }),
      blocking("test_focus_detection", {}, focus::test_focus_detection),

      // History, dictionary, snippets: whole files read and rewritten, which
      // may be large, so never on the GTK thread
      blocking("history_get_entries",
               keys(opt_text("mode"), opt_count("limit"), opt_count("offset")),
               [](const Dir& dir, const std::optional<std::string>& mode,
                  std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset) {
                 return history::history_get_entries(dir, mode, limit, offset);
               }),
      remove_by_id<history::history_delete_entry>("history_delete_entry"),
      blocking("history_clear_all", {}, history::history_clear_all),
      blocking("load_dictionary", {}, userdata::load_dictionary_entries),
      blocking("load_snippets", {}, userdata::load_snippet_entries),
      list_page<userdata::dictionary_page>("load_dictionary_page"),
      list_page<userdata::snippets_page>("load_snippets_page"),
      blocking("save_dictionary_entry", keys(opt_text("id"), text("word")),
               [](const Dir& dir, const std::optional<std::string>& id, const std::string& word) {
                 return userdata::save_dictionary_entry(dir, id, word);
               }),
      blocking("save_snippet_entry", keys(opt_text("id"), text("title"), text("content")),
               [](const Dir& dir, const std::optional<std::string>& id, const std::string& title,
                  const std::string& content) {
                 return userdata::save_snippet_entry(dir, id, title, content);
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
      async("auth_sign_in_email", keys(text("email"), text("password")),
            [](auth::AuthState& s, auth::Records r, const std::string& email,
               const std::string& password) {
              return auth::auth_sign_in_email(s, std::move(r), email, password);
            }),
      async("auth_sign_up_email", keys(text("email"), text("password")),
            [](auth::AuthState& s, auth::Records r, const std::string& email,
               const std::string& password) {
              return auth::auth_sign_up_email(s, std::move(r), email, password);
            }),
      async("auth_send_password_reset", keys(text("email")),
            [](const auth::AuthState& s, const std::string& email) {
              return auth::auth_send_password_reset(s, email);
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
      service("whatsapp_start_qr", keys(text("gatewayUrl"), text("token")),
              [](const std::string& gateway_url, const std::string& token) {
                return integrations::whatsapp_start_qr(gateway_url, token);
              }),
      about<integrations::whatsapp_pair_phone>("whatsapp_pair_phone", "phone"),
      service("composio_list_apps", keys(text("gatewayUrl"), text("token")),
              [](const std::string& gateway_url, const std::string& token) {
                return integrations::composio_list_apps(gateway_url, token);
              }),
      about<integrations::composio_connect>("composio_connect", "app"),
      about<integrations::composio_disconnect>("composio_disconnect", "app"),
      service(
          "agent_api_call",
          keys(text("gatewayUrl"), text("token"), text("method"), text("path"), opt_text("body")),
          [](const std::string& gateway_url, const std::string& token, const std::string& method,
             const std::string& path, const std::optional<std::string>& body) {
            return agents::agent_api_call(gateway_url, token, method, path, body);
          }),
      async("creator_stream", keys(text("gatewayUrl"), text("token"), text("sessionId")),
            [](ProgramState& p, const Events& events, const std::string& gateway_url,
               const std::string& token, const std::string& session_id) {
              return p.creator_streams.start(gateway_url, token, session_id, events);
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
