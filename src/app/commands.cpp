// The table of the pages' 59 commands.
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
//   state (ctx.account, an auth::AuthState*); combine them with |.
// - sync bodies run on the GTK thread and must be short; blocking bodies are
//   sync commands that wait on the outside world (a launcher, the
//   accessibility bus, a data file of any size) and run on the blocking
//   pool; async bodies are coroutines on the runtime.
// - A body returns an Answer; answer(x) turns a value, an optional, a list,
//   a record with to_json(const T&), a Status or a Result<T> into one.
#include <algorithm>

#include "app/account_wiring.hpp"
#include "app/autostart.hpp"
#include "app/dispatcher.hpp"
#include "app/prereq.hpp"
#include "app/program_state.hpp"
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

// The shell outlives every task that emits through it.
std::shared_ptr<EventSink> events_of(const Context& c) {
  if (c.events) return c.events;
  return std::shared_ptr<EventSink>(c.app, [](EventSink*) {});
}

// The program's engine; none before the set-up step made it, or outside the
// program.
std::shared_ptr<session::SessionEngine> engine_of(const Context& c) {
  return c.program != nullptr ? c.program->engine.get() : nullptr;
}

Answer not_ready() {
  return fail("Voice sessions are not ready yet");
}

Command sync(std::string_view name, std::vector<ArgSpec> args, unsigned hidden, SyncBody body) {
  return {name, Run::Sync, std::move(args), hidden, std::move(body), {}};
}

Command blocking(std::string_view name, std::vector<ArgSpec> args, unsigned hidden, SyncBody body) {
  return {name, Run::Blocking, std::move(args), hidden, std::move(body), {}};
}

Command async(std::string_view name, std::vector<ArgSpec> args, unsigned hidden, AsyncBody body) {
  return {name, Run::Async, std::move(args), hidden, {}, std::move(body)};
}

std::vector<Command> build_table() {
  // One line per command, whatever its length.
  // clang-format off
  std::vector<Command> t = {
      // Desktop prerequisites
      sync("get_prereq_status", {}, kProgram, [](const Context& c, const Args&) { return answer(c.program->prereq.get()); }),
      sync("recheck_prereq_status", {}, kProgram, [](const Context& c, const Args&) { return answer(c.program->prereq.get()); }),

      // Platform stubs
      sync("check_mic_access", {}, kNone, [](const Context&, const Args&) { return answer(check_mic_access()); }),
      sync("request_mic_access", {}, kNone, [](const Context&, const Args&) { return answer(request_mic_access()); }),
      sync("open_mic_settings", {}, kNone, [](const Context&, const Args&) { open_mic_settings(); return null_answer(); }),
      sync("open_microphone_settings", {}, kNone, [](const Context&, const Args&) { return answer(open_settings_unsupported()); }),
      sync("open_accessibility_settings", {}, kNone, [](const Context&, const Args&) { return answer(open_settings_unsupported()); }),
      sync("open_screen_recording_settings", {}, kNone, [](const Context&, const Args&) { return answer(open_settings_unsupported()); }),
      sync("open_location_settings", {}, kNone, [](const Context&, const Args&) { return answer(open_settings_unsupported()); }),
      sync("get_location", {}, kNone, [](const Context&, const Args&) { return answer(get_location()); }),
      sync("get_location_status", {}, kNone, [](const Context&, const Args&) { return answer(get_location_status()); }),
      sync("request_location_permission", {}, kNone, [](const Context&, const Args&) { return answer(request_location_permission()); }),
      sync("is_hotkey_active", {}, kNone, [](const Context&, const Args&) { return answer(is_hotkey_active()); }),
      async("check_imessage_local", {}, kNone, [](Context, Args) -> asio::awaitable<Answer> { co_return answer(co_await check_imessage_local()); }),
      sync("set_wand_screenshot_enabled", {flag("enabled")}, kProgram, [](const Context& c, const Args& a) { set_wand_screenshot_enabled(*c.program->screen_context, a.flag("enabled")); return null_answer(); }),
      blocking("open_url", {text("url")}, kNone, [](const Context&, const Args& a) { return answer(open_url(a.text("url"))); }),

      // Desktop integration
      blocking("set_autostart_enabled", {flag("enabled")}, kNone, [](const Context&, const Args& a) { return answer(autostart::set_autostart_enabled(a.flag("enabled"))); }),

      // Voice sessions
      async("start_session", {}, kApp, [](Context c, Args a) -> asio::awaitable<Answer> { (void)a; auto e = engine_of(c); if (!e) co_return not_ready(); Status s = co_await e->start_session(); co_return answer(s); }),
      async("start_agent_session", {}, kApp, [](Context c, Args a) -> asio::awaitable<Answer> { (void)a; auto e = engine_of(c); if (!e) co_return not_ready(); Status s = co_await e->start_agent_session(); co_return answer(s); }),
      async("start_wand_session", {}, kApp, [](Context c, Args a) -> asio::awaitable<Answer> { (void)a; auto e = engine_of(c); if (!e) co_return not_ready(); Status s = co_await e->start_wand_session(); co_return answer(s); }),
      async("stop_session", {}, kApp, [](Context c, Args a) -> asio::awaitable<Answer> { (void)a; auto e = engine_of(c); if (!e) co_return not_ready(); co_await e->stop_session(); co_return null_answer(); }),
      sync("update_language_settings", {text("mode"), text("inputLang"), text("outputLang"), opt_text("dictationMode")}, kNone, [](const Context& c, const Args& a) { auto e = engine_of(c); if (!e) return not_ready(); e->update_language_settings(a.text("mode"), a.text("inputLang"), a.text("outputLang"), a.opt_text("dictationMode")); return null_answer(); }),
      sync("get_agent_outcome", {}, kNone, [](const Context& c, const Args&) { auto e = engine_of(c); if (!e) return not_ready(); return answer(e->get_agent_outcome()); }),
      sync("get_final_text", {}, kNone, [](const Context& c, const Args&) { auto e = engine_of(c); if (!e) return not_ready(); return answer(e->get_final_text()); }),
      async("stop_speaking", {}, kNone, [](Context c, Args a) -> asio::awaitable<Answer> { (void)a; auto e = engine_of(c); if (!e) co_return not_ready(); co_await e->stop_speaking(); co_return null_answer(); }),
      async("inject_text", {text("text")}, kApp, [](Context c, Args a) -> asio::awaitable<Answer> { (void)a; auto e = engine_of(c); if (!e) co_return not_ready(); std::string text_to_type = a.text("text"); co_await e->inject_text(std::move(text_to_type)); co_return null_answer(); }),
      async("response_popup_inject", {text("text")}, kApp, [](Context c, Args a) -> asio::awaitable<Answer> { (void)a; auto e = engine_of(c); if (!e) co_return not_ready(); std::string text_to_type = a.text("text"); co_await e->response_popup_inject(std::move(text_to_type)); co_return null_answer(); }),
      async("close_response_popup", {}, kApp, [](Context c, Args a) -> asio::awaitable<Answer> { (void)a; auto e = engine_of(c); if (!e) co_return not_ready(); co_await e->close_response_popup(); co_return null_answer(); }),

      // Hotkeys and focus
      sync("get_hotkey_config", {}, kApp, [](const Context& c, const Args&) { return answer(hotkey::config::to_json(hotkey::get_hotkey_config(c.data_dir))); }),
      sync("update_hotkey_config", {text("dictationKey"), text("wandKey"), text("agentKey")}, kApp, [](const Context& c, const Args& a) { return answer(hotkey::update_hotkey_config(c.data_dir, a.text("dictationKey"), a.text("wandKey"), a.text("agentKey"))); }),
      blocking("test_focus_detection", {}, kNone, [](const Context&, const Args&) { return answer(focus::test_focus_detection()); }),

      // History, dictionary, snippets: whole files read and rewritten, which
      // may be large, so never on the GTK thread
      blocking("history_get_entries", {opt_text("mode"), opt_count("limit"), opt_count("offset")}, kApp, [](const Context& c, const Args& a) { return answer(history::history_get_entries(c.data_dir, a.opt_text("mode"), a.opt_count("limit"), a.opt_count("offset"))); }),
      blocking("history_delete_entry", {text("id")}, kApp, [](const Context& c, const Args& a) { return answer(history::history_delete_entry(c.data_dir, a.text("id"))); }),
      blocking("history_clear_all", {}, kApp, [](const Context& c, const Args&) { return answer(history::history_clear_all(c.data_dir)); }),
      blocking("load_dictionary", {}, kApp, [](const Context& c, const Args&) { return answer(userdata::load_dictionary_entries(c.data_dir)); }),
      blocking("save_dictionary_entry", {opt_text("id"), text("word")}, kApp, [](const Context& c, const Args& a) { return answer(userdata::save_dictionary_entry(c.data_dir, a.opt_text("id"), a.text("word"))); }),
      blocking("delete_dictionary_entry", {text("id")}, kApp, [](const Context& c, const Args& a) { return answer(userdata::delete_dictionary_entry(c.data_dir, a.text("id"))); }),
      blocking("load_snippets", {}, kApp, [](const Context& c, const Args&) { return answer(userdata::load_snippet_entries(c.data_dir)); }),
      blocking("save_snippet_entry", {opt_text("id"), text("title"), text("content")}, kApp, [](const Context& c, const Args& a) { return answer(userdata::save_snippet_entry(c.data_dir, a.opt_text("id"), a.text("title"), a.text("content"))); }),
      blocking("delete_snippet_entry", {text("id")}, kApp, [](const Context& c, const Args& a) { return answer(userdata::delete_snippet_entry(c.data_dir, a.text("id"))); }),

      // Account
      async("auth_sign_in_google", {}, kApp | kAccount, [](Context c, Args) -> asio::awaitable<Answer> { co_return answer(co_await auth::auth_sign_in_google(*c.account, account_records(*c.app, *c.account), [](const std::string& url) { return launch_url(url); })); }),
      async("auth_sign_in_email", {text("email"), text("password")}, kApp | kAccount, [](Context c, Args a) -> asio::awaitable<Answer> { std::string email = a.text("email"), password = a.text("password"); co_return answer(co_await auth::auth_sign_in_email(*c.account, account_records(*c.app, *c.account), std::move(email), std::move(password))); }),
      async("auth_sign_up_email", {text("email"), text("password")}, kApp | kAccount, [](Context c, Args a) -> asio::awaitable<Answer> { std::string email = a.text("email"), password = a.text("password"); co_return answer(co_await auth::auth_sign_up_email(*c.account, account_records(*c.app, *c.account), std::move(email), std::move(password))); }),
      async("auth_send_password_reset", {text("email")}, kAccount, [](Context c, Args a) -> asio::awaitable<Answer> { std::string email = a.text("email"); co_return answer(co_await auth::auth_send_password_reset(*c.account, std::move(email))); }),
      async("auth_sign_out", {}, kApp | kAccount, [](Context c, Args) -> asio::awaitable<Answer> { co_return answer(co_await auth::auth_sign_out(*c.account, account_records(*c.app, *c.account))); }),
      async("auth_get_user", {}, kAccount, [](Context c, Args) -> asio::awaitable<Answer> { co_return answer(auth::auth_get_user(*c.account)); }),
      async("auth_get_token", {}, kApp | kAccount, [](Context c, Args) -> asio::awaitable<Answer> { co_return answer(co_await auth::get_fresh_token(*c.account, account_records(*c.app, *c.account))); }),
      async("auth_check_saved", {}, kApp | kAccount, [](Context c, Args) -> asio::awaitable<Answer> { co_return answer(co_await auth::auth_check_saved(*c.account, account_records(*c.app, *c.account))); }),
      async("fetch_user_stats", {}, kApp | kAccount, [](Context c, Args) -> asio::awaitable<Answer> { co_return answer(co_await auth::fetch_user_stats(*c.account, account_records(*c.app, *c.account))); }),

      // Connected services
      async("integration_start_auth", {text("service"), text("gatewayUrl"), text("token")}, kNone, [](Context, Args a) -> asio::awaitable<Answer> { co_return answer(co_await integrations::integration_start_auth(a.text("service"), a.text("gatewayUrl"), a.text("token"))); }),
      async("integration_check_status", {text("service"), text("gatewayUrl"), text("token")}, kNone, [](Context, Args a) -> asio::awaitable<Answer> { co_return answer(co_await integrations::integration_check_status(a.text("service"), a.text("gatewayUrl"), a.text("token"))); }),
      async("integration_disconnect", {text("service"), text("gatewayUrl"), text("token")}, kNone, [](Context, Args a) -> asio::awaitable<Answer> { co_return answer(co_await integrations::integration_disconnect(a.text("service"), a.text("gatewayUrl"), a.text("token"))); }),
      async("whatsapp_start_qr", {text("gatewayUrl"), text("token")}, kNone, [](Context, Args a) -> asio::awaitable<Answer> { co_return answer(co_await integrations::whatsapp_start_qr(a.text("gatewayUrl"), a.text("token"))); }),
      async("whatsapp_pair_phone", {text("phone"), text("gatewayUrl"), text("token")}, kNone, [](Context, Args a) -> asio::awaitable<Answer> { co_return answer(co_await integrations::whatsapp_pair_phone(a.text("phone"), a.text("gatewayUrl"), a.text("token"))); }),
      async("composio_list_apps", {text("gatewayUrl"), text("token")}, kNone, [](Context, Args a) -> asio::awaitable<Answer> { co_return answer(co_await integrations::composio_list_apps(a.text("gatewayUrl"), a.text("token"))); }),
      async("composio_connect", {text("app"), text("gatewayUrl"), text("token")}, kNone, [](Context, Args a) -> asio::awaitable<Answer> { co_return answer(co_await integrations::composio_connect(a.text("app"), a.text("gatewayUrl"), a.text("token"))); }),
      async("composio_disconnect", {text("app"), text("gatewayUrl"), text("token")}, kNone, [](Context, Args a) -> asio::awaitable<Answer> { co_return answer(co_await integrations::composio_disconnect(a.text("app"), a.text("gatewayUrl"), a.text("token"))); }),
      async("agent_api_call", {text("gatewayUrl"), text("token"), text("method"), text("path"), opt_text("body")}, kNone, [](Context, Args a) -> asio::awaitable<Answer> { co_return answer(co_await agents::agent_api_call(a.text("gatewayUrl"), a.text("token"), a.text("method"), a.text("path"), a.opt_text("body"))); }),
      async("creator_stream", {text("gatewayUrl"), text("token"), text("sessionId")}, kApp | kProgram, [](Context c, Args a) -> asio::awaitable<Answer> { co_return answer(c.program->creator_streams.start(a.text("gatewayUrl"), a.text("token"), a.text("sessionId"), events_of(c))); }),
  };
  // clang-format on
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return t;
}

}  // namespace

std::span<const Command> command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

}  // namespace quorl::app
