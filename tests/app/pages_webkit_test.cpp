// The built-in pages in the real shell, in WebKitGTK under Xvfb: each loads
// without a script error, the bubble is transparent around its pill (opaque
// in its own colour on a screen without a compositor) and may
// play its tones, it follows the session's state words and reports its
// sessions through the vendored analytics client, and the response window
// shows what it gets from the native side, also an agent outcome whose
// event went out before the page listened. The welcome page, the
// onboarding and the dashboard with each of its sections come up in `main`
// with their images, and a screenshot of each is kept in the build tree. A
// dark GTK theme gives the pages their dark look.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/program_state.hpp"
#include "fake_api/fake_api.hpp"
#include "fake_http/fake_http.hpp"
#include "page_axe.hpp"
#include "page_errors.hpp"
#include "page_screenshot.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "shell_pump.hpp"
#include "test_support.hpp"

namespace {

using namespace quorl;
using namespace std::chrono_literals;
using quorl::test::pump_until;
using quorl::test::toplevel;
using quorl::test::wait_for_page;

// Keeps the audio contexts the page makes from the start of each document
// (a spy: they stay real contexts); the page's errors are recorded beside.
constexpr const char* kPageRecorder = R"((() => {
  const Real = window.AudioContext;
  const made = [];
  const states = [];
  Object.defineProperty(window, '__audioContexts', {value: made});
  Object.defineProperty(window, '__audioStates', {value: states});
  if (Real) {
    window.AudioContext = class extends Real {
      constructor(...args) {
        super(...args);
        made.push(this);
        this.addEventListener('statechange', () => {
          states.push(this.state);
          if (this.state === 'running') this.ran = true;
        });
      }
    };
  }
})();)";

// The session engine's side of the response window, answered by the test:
// the calls the pages make, and the outcome and final text they ask for.
struct NativeSide {
  std::mutex lock;
  std::vector<std::pair<std::string, json::Ordered>> calls;
  json::Ordered agent_outcome;  // null: none yet
  json::Ordered final_text;     // taken out by the first get_final_text
  // Answers a test gives in place of the program's own: a value, or the
  // text of a refusal.
  std::map<std::string, json::Ordered> canned;
  std::map<std::string, std::string> refused;

  std::vector<std::string> names() {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }
};
NativeSide native;

const std::set<std::string> kAnswered = {"get_agent_outcome", "get_final_text", "stop_speaking",
                                         "close_response_popup", "response_popup_inject"};

// The account's commands, with canned answers: nobody saved for the
// welcome page, a signed-in user for the dashboard.
const std::map<std::string, std::string> kAccount = {
    {"auth_check_saved", "null"},
    {"auth_get_user",
     R"({"uid":"u-1","email":"ada@example.com","display_name":null,"provider":"password"})"}};

// What the program owns for its commands: the calls to the API service run
// on its runtime, in their turn.
app::ProgramState& program_state() {
  static auto* const state = new app::ProgramState(runtime::Runtime::global().executor());
  return *state;
}

bool handle(shell::Shell& s, shell::Call& call) {
  {
    std::lock_guard guard(native.lock);
    if (const auto value = native.canned.find(call.name); value != native.canned.end()) {
      call.responder.resolve(value->second);
      return true;
    }
    if (const auto error = native.refused.find(call.name); error != native.refused.end()) {
      call.responder.reject(error->second);
      return true;
    }
  }
  if (const auto account = kAccount.find(call.name); account != kAccount.end()) {
    call.responder.resolve(json::Ordered::parse(account->second));
    return true;
  }
  if (!kAnswered.contains(call.name)) {
    app::Context context = app::shell_context(s, nullptr);
    context.program = &program_state();
    return app::dispatch(context, call);
  }
  json::Ordered answer;
  {
    std::lock_guard guard(native.lock);
    const auto* args = std::get_if<json::Ordered>(&call.payload);
    native.calls.emplace_back(call.name, args != nullptr ? *args : json::Ordered());
    if (call.name == "get_agent_outcome") answer = native.agent_outcome;
    if (call.name == "get_final_text") answer = std::exchange(native.final_text, json::Ordered());
  }
  call.responder.resolve(answer);
  return true;
}

// The analytics service's ingestion endpoint: answers the client's
// configuration requests with empty answers and keeps every captured event,
// whatever the body's encoding (gzip, base64 form or plain JSON).
class FakeIngestion {
 public:
  FakeIngestion() {
    auto& s = http_.server();
    s.set_default_headers({{"Access-Control-Allow-Credentials", "true"},
                           {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"}});
    const auto cors = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin",
                     req.has_header("Origin") ? req.get_header_value("Origin") : "*");
      res.set_header("Access-Control-Allow-Headers",
                     req.has_header("Access-Control-Request-Headers")
                         ? req.get_header_value("Access-Control-Request-Headers")
                         : "*");
    };
    s.Options(".*", [cors](const httplib::Request& req, httplib::Response& res) {
      cors(req, res);
      res.status = 204;
    });
    const auto handler = [this, cors](const httplib::Request& req, httplib::Response& res) {
      cors(req, res);
      if (req.path.starts_with("/flags") || req.path.starts_with("/decide") ||
          req.path.starts_with("/array/")) {
        res.set_content(R"({"featureFlags":{},"featureFlagPayloads":{}})", "application/json");
        return;
      }
      record(req);
      res.set_content(R"({"status":1})", "application/json");
    };
    s.Get(".*", handler);
    s.Post(".*", handler);
  }

  std::string url() const { return http_.url(); }
  // Our events (not the client's own "$..." ones) as [name, properties].
  std::vector<json::Json> events() {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  static std::string gunzip(const std::string& data) {
    GZlibDecompressor* z = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
    GInputStream* raw = g_memory_input_stream_new_from_data(data.data(), data.size(), nullptr);
    GInputStream* in = g_converter_input_stream_new(raw, G_CONVERTER(z));
    std::string out;
    char buffer[4096];
    for (;;) {
      const gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(in);
    g_object_unref(raw);
    g_object_unref(z);
    return out;
  }

  void record(const httplib::Request& req) {
    std::string body = req.body;
    const std::string compression =
        req.has_param("compression") ? req.get_param_value("compression") : "";
    if (compression == "gzip-js" || compression == "gzip") body = gunzip(body);
    if (body.starts_with("data=")) {
      httplib::Params form;
      httplib::detail::parse_query_text(body, form);
      body = form.count("data") != 0 ? form.find("data")->second : "";
      if (!body.starts_with("[") && !body.starts_with("{")) {
        gsize length = 0;
        guchar* decoded = g_base64_decode(body.c_str(), &length);
        body.assign(reinterpret_cast<const char*>(decoded), length);
        g_free(decoded);
      }
    }
    const auto parsed = json::Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return;
    const json::Json batch = parsed.is_array() ? parsed
                             : parsed.is_object() && parsed.contains("batch")
                                 ? parsed["batch"]
                                 : json::Json::array({parsed});
    std::lock_guard guard(lock_);
    for (const auto& e : batch) {
      if (!e.is_object()) continue;
      const auto event = e.find("event");
      if (event == e.end() || !event->is_string()) continue;
      const std::string name = event->get<std::string>();
      if (name.starts_with("$")) continue;
      json::Json props = json::Json::object();
      const json::Json all = e.value("properties", json::Json::object());
      for (const auto& [k, v] : all.items()) {
        if (!k.starts_with("$") && k != "token" && k != "distinct_id") props[k] = v;
      }
      events_.push_back(json::Json::array({name, props}));
    }
  }

  test::FakeHttpServer http_;
  std::mutex lock_;
  std::vector<json::Json> events_;
};

// The build writes no analytics key into this build's "config.js": the
// test starts the pages' analytics client itself, with the key and the
// address of its stand-in ingestion endpoint.
std::string start_analytics(const std::string& host) {
  return "const a = await import('/shared/analytics.js');"
         "await a.start({key: 'phc_T3stT3stT3stT3stT3stT3stT3stT3stT3stT3stabc', host: " +
         json::dump(json::Ordered(host)) + "}); return String(a.analytics.enabled)";
}

class PagesInWebKit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    data_ = new test::TempDir();
    ingestion_ = new FakeIngestion();
    // The product's API service, which the pages reach only through the
    // native side, at the address the native side accepts.
    api_ = new test::FakeApi();
    ::setenv("QUORL_GATEWAY_URL", api_->url().c_str(), 1);
    auto context = app::build_app_context();
    // As a build that names this ingestion address for its analytics.
    context.content_security_policy =
        app::policy_reaching(*context.content_security_policy, ingestion_->url());
    context.page_scripts.push_back({"test-errors", test::kPageErrorRecorder});
    context.page_scripts.push_back({"test-recorder", kPageRecorder});
    shell::Builder builder;
    builder.invoke_handler(handle).data_dir(data_->path() / "data");
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    shell_ = built->release();
    ASSERT_TRUE(shell_->start());
    ASSERT_TRUE(wait_for_page(*shell_, "bubble"));
  }
  static void TearDownTestSuite() {
    delete shell_;
    EXPECT_TRUE(test::wait_for_child_processes());
    delete ingestion_;
    delete api_;
    delete data_;
  }
  void TearDown() override {
    if (shell_->has_window("response-popup")) {
      shell_->destroy("response-popup");
      pump_until([] { return !shell_->has_window("response-popup"); });
    }
    std::lock_guard guard(native.lock);
    native.calls.clear();
    native.agent_outcome = json::Ordered();
    native.final_text = json::Ordered();
    native.canned.clear();
    native.refused.clear();
  }

  static shell::Shell& shell() { return *shell_; }
  // The value of a function body in a page, a JSON text unwrapped when it
  // is a string.
  static std::string js(const std::string& label, const std::string& body) {
    const std::string out = test::run_js(*shell_, label, body);
    if (!out.empty() && out.front() == '"') return json::Json::parse(out).get<std::string>();
    return out;
  }
  static std::string text_of(const std::string& label, const std::string& id) {
    return js(label, "return document.getElementById('" + id + "').textContent");
  }
  static std::string errors(const std::string& label) {
    return js(label, "return JSON.stringify(window.__pageErrors)");
  }

  static void open_response(const std::string& mode) {
    shell::WindowSpec popup;
    popup.label = "response-popup";
    popup.page = "response.html?mode=" + mode;
    popup.title = "Quorl Response";
    popup.size = {420, mode == "agent" ? 360 : 380};
    popup.min_size = shell::Size{320, 200};
    ASSERT_TRUE(shell().create_window(popup));
    ASSERT_TRUE(wait_for_page(shell(), "response-popup"));
  }

  static inline shell::Shell* shell_ = nullptr;
  static inline test::TempDir* data_ = nullptr;
  static inline FakeIngestion* ingestion_ = nullptr;
  static inline test::FakeApi* api_ = nullptr;
  friend shell::Shell& shell_of_tests();
};

shell::Shell& shell_of_tests() {
  return *PagesInWebKit::shell_;
}

shell::Shell& shell_of_tests();

// Names on the session bus that a desktop's media controls list as players.
std::vector<std::string> media_players() {
  std::vector<std::string> out;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return out;
  g_autoptr(GVariant) names = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (names == nullptr) return out;
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) {
    if (std::string_view(name).starts_with("org.mpris.MediaPlayer2.")) out.emplace_back(name);
  }
  return out;
}

// One pixel as the window holds it on the X server, as red, green, blue and
// alpha: with a 32-bit visual and a clear web view, alpha 0 where the page
// draws nothing.
std::optional<std::array<int, 4>> window_pixel(GtkWindow* window, int x, int y) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, x, y, 1, 1);
  if (pixbuf == nullptr) return std::nullopt;
  std::optional<std::array<int, 4>> pixel;
  if (gdk_pixbuf_get_has_alpha(pixbuf)) {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
    pixel = std::array<int, 4>{p[0], p[1], p[2], p[3]};
  }
  g_object_unref(pixbuf);
  return pixel;
}

TEST_F(PagesInWebKit, TheBubbleIsClearAroundItsPillAndMayPlayTones) {
  EXPECT_EQ(errors("bubble"), "[]");
  shell().show("bubble");
  ASSERT_TRUE(pump_until([] { return shell().is_visible("bubble") == true; }));

  GtkWindow* window = toplevel("bubble");
  ASSERT_NE(window, nullptr);
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  ASSERT_NE(gdk_screen_get_rgba_visual(screen), nullptr) << "Xvfb offers a 32-bit visual";
  EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(window)), gdk_screen_get_rgba_visual(screen));
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
  GdkRGBA background{};
  webkit_web_view_get_background_color(view, &background);
  EXPECT_EQ(background.alpha, 0.0);

  // The pill sits in the middle of the 360 x 64 window. With a compositor
  // the corners stay clear; without one (Xvfb has none) nothing could show
  // through, so the page draws itself opaque in its own colour, never a
  // black box.
  const bool composited = gdk_screen_is_composited(screen);
  std::optional<std::array<int, 4>> corner;
  std::optional<std::array<int, 4>> middle;
  ASSERT_TRUE(pump_until(
      [&] {
        corner = window_pixel(window, 2, 2);
        middle = window_pixel(window, 180, 32);
        if (!corner || !middle) return false;
        // Composited, the pill's own background lets 8 % through: drawn,
        // and not on white; opaque, every pixel is the pill's colour.
        return composited ? (*middle)[3] > 200 && (*middle)[3] < 250
                          : *corner == std::array<int, 4>{12, 12, 16, 255};
      },
      20s))
      << "corner " << (corner ? (*corner)[3] : -1) << ", middle " << (middle ? (*middle)[3] : -1);
  if (composited) {
    EXPECT_EQ((*corner)[3], 0);
  }
  EXPECT_EQ(js("bubble", "return document.documentElement.classList.contains('quorl-opaque')"),
            composited ? "false" : "true");

  // No audio context until a tone plays, and none kept once it has ended:
  // a context kept for the page's life keeps WebKit's media player on the
  // bus, which the desktop's media controls then list as Quorl's. The tone
  // runs without a user gesture.
  const auto states = [] {
    return js("bubble", "return window.__audioContexts.length + ':' + window.__audioStates.join()");
  };
  EXPECT_EQ(states(), "0:");
  EXPECT_EQ(media_players(), std::vector<std::string>{});
  // Made, ran and closed: each tone's context, counted. A context that
  // WebKit suspends and resumes on a busy machine runs twice: what counts is
  // each context that ran, not each time one did.
  const auto tones = [] {
    return js("bubble",
              "const made = window.__audioContexts;"
              "return made.length + ':' + made.filter(c => c.ran).length"
              " + ':' + made.filter(c => c.state === 'closed').length");
  };
  for (int n = 1; const char* state : {"listening", "processing"}) {
    shell().emit("state-changed", json::Ordered(state));
    const std::string done = fmt::format("{0}:{0}:{0}", n++);
    EXPECT_TRUE(pump_until([&] { return tones() == done; }, 10s)) << state << ": " << states();
  }
  EXPECT_TRUE(states().starts_with("2:")) << states();
  EXPECT_TRUE(pump_until([] { return media_players().empty(); }, 10s))
      << ::testing::PrintToString(media_players());
  shell().emit("state-changed", json::Ordered("idle"));
  shell().hide("bubble");
}

TEST_F(PagesInWebKit, TheBubbleShowsTheStateWordsOfASession) {
  struct Step {
    const char* event;
    const char* payload;  // nullptr: null
    const char* status;
    const char* classes;
  };
  const Step steps[] = {
      {"state-changed", "ready", "Ready", ""},
      {"wand-hotkey-pressed", nullptr, "Ready", ""},
      {"state-changed", "capturing", "Capturing selection...", ""},
      {"state-changed", "listening", "Screen Awareness", "listening"},
      {"final-text", "Make it formal", "Screen Awareness", "listening"},
      {"state-changed", "processing", "Transforming", "processing"},
      {"state-changed", "injecting", "Done", ""},
      {"state-changed", "idle", "Ready", "hidden"},
      {"hotkey-pressed", nullptr, "Ready", "hidden"},
      {"state-changed", "connecting", "Connecting...", ""},
      {"state-changed", "listening", "Listening", "listening"},
      {"gateway-error", "UNAVAILABLE: failed to connect to all addresses", "Error", "error"},
  };
  for (const auto& step : steps) {
    shell().emit(step.event, step.payload ? json::Ordered(step.payload) : json::Ordered());
    const std::string what = std::string(step.event) + " " + (step.payload ? step.payload : "");
    EXPECT_TRUE(pump_until(
        [&] {
          return text_of("bubble", "status-text") == step.status &&
                 js("bubble", "return document.getElementById('bubble').className") ==
                     std::string("bubble") + (*step.classes ? " " : "") + step.classes;
        },
        10s))
        << what << ": " << text_of("bubble", "status-text") << " / "
        << js("bubble", "return document.getElementById('bubble').className");
  }
  EXPECT_EQ(text_of("bubble", "transcript"),
            "Cannot reach Quorl servers. Check your internet connection.");
  // The whole message is drawn, on its two lines inside the window, once
  // the pill has taken its error shape (a hidden window does not draw).
  shell().show("bubble");
  const auto drawn = [] {
    return js("bubble",
              "const t = document.getElementById('transcript');"
              "const r = document.getElementById('bubble').getBoundingClientRect();"
              "return [t.scrollWidth <= t.clientWidth + 1, t.scrollHeight <= t.clientHeight + 1,"
              " r.top >= 0 && r.bottom <= window.innerHeight, t.getClientRects().length > 0].join()"
              " + ' ' + [r.top, r.bottom, window.innerHeight, t.clientHeight].join('/')");
  };
  EXPECT_TRUE(pump_until([&] { return drawn().starts_with("true,true,true,true "); }, 10s))
      << drawn();
  shell().hide("bubble");
  shell().emit("state-changed", "idle");
  EXPECT_EQ(errors("bubble"), "[]");
}

// The answer goes out while no response window exists yet: only the
// outcome command still knows it when the page starts listening.
TEST_F(PagesInWebKit, TheAgentWindowShowsAnOutcomeSentBeforeItListened) {
  struct Case {
    const char* kind;
    const char* text;
    const char* shown;  // the text drawn: an answer's Markdown rendered
    const char* strong;
    const char* buttons_disabled;
  };
  for (const Case c :
       {Case{"result", "It is **21 °C** in Lisbon.", "It is 21 °C in Lisbon.", "21 °C", "false"},
        Case{"error", "No response received", "No response received", "", "true"}}) {
    {
      std::lock_guard guard(native.lock);
      native.agent_outcome = json::Ordered{{"kind", c.kind}, {"text", c.text}};
    }
    bool sent = false;
    const auto id = shell().listen(std::string("agent-") + c.kind,
                                   [&sent](const json::Ordered&) { sent = true; });
    shell().emit(std::string("agent-") + c.kind, c.text);
    ASSERT_TRUE(pump_until([&] { return sent; }));
    shell().unlisten(id);
    open_response("agent");
    EXPECT_TRUE(pump_until([&] { return text_of("response-popup", "response-text") == c.shown; }))
        << c.kind << ": " << text_of("response-popup", "response-text");
    EXPECT_EQ(js("response-popup",
                 "return Array.from(document.querySelectorAll('#response-text strong'),"
                 " (e) => e.textContent).join()"),
              c.strong);
    EXPECT_EQ(js("response-popup",
                 "return [document.getElementById('processing-state').hidden,"
                 " document.getElementById('result-state').hidden,"
                 " document.getElementById('inject-btn').disabled].join(' ')"),
              std::string("true false ") + c.buttons_disabled);
    EXPECT_EQ(text_of("response-popup", "response-title"), "Voice Agent");
    EXPECT_EQ(native.names(), std::vector<std::string>{"get_agent_outcome"}) << c.kind;
    EXPECT_EQ(errors("response-popup"), "[]");
    TearDown();
  }
}

TEST_F(PagesInWebKit, TheDictationWindowCopiesInjectsAndCloses) {
  const std::string text = "Grüße, 世界! -x \"q\" €";
  {
    std::lock_guard guard(native.lock);
    native.final_text = text;
  }
  open_response("dictation");
  ASSERT_TRUE(pump_until([&] { return text_of("response-popup", "response-text") == text; }))
      << text_of("response-popup", "response-text");
  EXPECT_EQ(text_of("response-popup", "response-title"), "Voice Typing");

  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "before", -1);
  js("response-popup", "document.getElementById('copy-btn').click(); return 0");
  EXPECT_TRUE(pump_until([&] { return text_of("response-popup", "copy-btn") == "Copied!"; }))
      << errors("response-popup");
  gchar* copied = gtk_clipboard_wait_for_text(clipboard);
  EXPECT_EQ(copied != nullptr ? std::string(copied) : "(none)", text);
  g_free(copied);

  js("response-popup", "document.getElementById('inject-btn').click(); return 0");
  js("response-popup",
     "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
     "return 0");
  ASSERT_TRUE(pump_until([] { return native.names().size() == 4; })) << native.names().size();
  std::lock_guard guard(native.lock);
  const std::vector<std::pair<std::string, json::Ordered>> expected = {
      {"get_final_text", json::Ordered::object()},
      {"response_popup_inject", json::Ordered{{"text", text}}},
      {"stop_speaking", json::Ordered::object()},
      {"close_response_popup", json::Ordered::object()},
  };
  EXPECT_EQ(native.calls, expected);
}

// The vendored analytics client runs in WebKit on the app scheme and its
// events reach the ingestion endpoint with their properties.
TEST_F(PagesInWebKit, TheBubblesAnalyticsReachTheIngestionEndpoint) {
  ASSERT_EQ(js("bubble", start_analytics(ingestion_->url())), "true");
  for (const auto& [event, payload] :
       std::vector<std::pair<const char*, json::Ordered>>{{"agent-hotkey-pressed", nullptr},
                                                          {"state-changed", "listening"},
                                                          {"gateway-error", "Connection refused"},
                                                          {"state-changed", "idle"}}) {
    shell().emit(event, payload);
  }
  // Other tests' sessions may report too: this one is the agent session
  // with its own error text.
  const auto ours = [] {
    std::vector<json::Json> out;
    for (const auto& e : ingestion_->events()) {
      if (e[1].value("mode", "") == "agent" || e[1].value("error_type", "") == "Connection refused")
        out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(pump_until([&] { return ours().size() >= 3; }, 60s)) << ingestion_->events().size();
  auto events = ours();
  ASSERT_EQ(events.size(), 3u) << json::Json(events).dump();
  events[2][1]["duration_ms"] = events[2][1]["duration_ms"].is_number_integer() ? "n" : "?";
  const auto common = [](json::Json props) {
    props["platform"] = "desktop";
    props["os"] = "linux";
    return props;
  };
  EXPECT_EQ(events[0], json::Json::array({"voice_session_started",
                                          common({{"mode", "agent"}, {"source", "hotkey"}})}));
  EXPECT_EQ(events[1], json::Json::array({"voice_session_error",
                                          common({{"error_type", "Connection refused"}})}));
  EXPECT_EQ(events[2], json::Json::array({"voice_session_ended", common({{"mode", "agent"},
                                                                         {"word_count", 0},
                                                                         {"duration_ms", "n"},
                                                                         {"had_error", true}})}));
  EXPECT_EQ(errors("bubble"), "[]");
}

// The page of a window as it shows now, written as a PNG into the build
// tree's test artefacts; empty, or what went wrong.
std::string keep_screenshot(shell::Shell& shell, const std::string& label,
                            const std::string& name) {
  return test::keep_screenshot(shell, label, QUORL_TEST_ARTEFACTS, name);
}

// Opens a built-in page in `main` as the pages do themselves, and waits
// until the web view has loaded it: until then a check could still read the
// document it replaces, and what ran in that one is lost.
bool open_in_main(shell::Shell& shell, const std::string& page) {
  shell.load_uri_for_tests("main", "quorl://localhost/" + page);
  GtkWindow* window = toplevel("main");
  if (window == nullptr) return false;
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
  return pump_until([view] { return !webkit_web_view_is_loading(view); });
}

// Opens a page in `main` and waits until that page is the one loaded: until
// the load has committed, the page before it still answers as ready.
[[nodiscard]] bool opened_in_main(shell::Shell& shell, const std::string& page) {
  open_in_main(shell, page);
  const std::string loaded =
      "return location.href === " + json::dump(json::Ordered("quorl://localhost/" + page)) +
      " && document.readyState === 'complete' && typeof appShell === 'object'";
  return pump_until([&] { return test::run_js(shell, "main", loaded) == "true"; });
}

TEST_F(PagesInWebKit, TheWelcomePageIsMainsFirstPageAndOffersTheSignIn) {
  // The automatic sign-in finds nobody: the landing view.
  ASSERT_TRUE(pump_until([] {
    return js("main",
              "return !document.getElementById('landing-view').hidden &&"
              " document.getElementById('loading-state').hidden &&"
              " document.querySelector('.logo').complete") == "true";
  })) << js("main", "return location.href");
  EXPECT_EQ(js("main", "return location.href"), "quorl://localhost/welcome.html");
  EXPECT_EQ(js("main", "return document.querySelector('.logo').naturalWidth"), "256");
  EXPECT_EQ(text_of("main", "welcome-wand-key"), "RightAlt");
  EXPECT_EQ(errors("main"), "[]");
  EXPECT_EQ(keep_screenshot(shell(), "main", "welcome"), "");
}

TEST_F(PagesInWebKit, TheOnboardingComesUpOnItsHotkeyStep) {
  open_in_main(shell(), "onboarding.html");
  ASSERT_TRUE(pump_until([] {
    return js("main",
              "return location.pathname === '/onboarding.html' &&"
              " !document.getElementById('panel-2').hidden") == "true";
  }));
  // The keys come from the native side's assignment.
  EXPECT_EQ(js("main",
               "return Array.from(document.querySelectorAll('.hotkey-capture-btn kbd'),"
               " (k) => k.textContent).join()"),
            "RightCtrl,RightAlt,CapsLock");
  EXPECT_EQ(errors("main"), "[]");
  EXPECT_EQ(keep_screenshot(shell(), "main", "onboarding"), "");
}

TEST_F(PagesInWebKit, TheDashboardShowsItsFrameAndYourQuorl) {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config_home, nullptr) << "the desktop harness sets it";
  const auto entry = std::filesystem::path(config_home) / "autostart" / "com.quorl.mac.desktop";
  std::filesystem::remove(entry);
  open_in_main(shell(), "app.html#settings");
  ASSERT_TRUE(pump_until([] {
    return js("main",
              "return location.pathname === '/app.html' &&"
              " document.getElementById('user-email').textContent === 'ada@example.com' &&"
              " document.getElementById('output-language').options.length === 26 &&"
              " document.getElementById('app-version').textContent === '1.10.0' &&"
              " document.querySelector('.sidebar-logo img').complete") == "true";
  })) << errors("main");
  EXPECT_EQ(js("main", "return document.querySelector('.sidebar-logo img').naturalWidth"), "921");
  EXPECT_EQ(js("main", "return localStorage.getItem('quorl_dictation_mode')"), "CHAT");
  // Opening the section writes no autostart entry: "Start on login" shows
  // it is off; the switch itself writes and removes the entry.
  ASSERT_TRUE(pump_until(
      [] { return js("main", "return localStorage.getItem('quorl_start_on_login')") == "false"; }));
  EXPECT_EQ(js("main", "return document.getElementById('start-on-login').checked"), "false");
  EXPECT_FALSE(std::filesystem::exists(entry));
  js("main", "document.getElementById('start-on-login').click(); return 0");
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(entry); }));
  EXPECT_NE(test::read_file(entry).find("\nExec=\""), std::string::npos);
  js("main", "document.getElementById('start-on-login').click(); return 0");
  ASSERT_TRUE(pump_until([&] { return !std::filesystem::exists(entry); }));
  // This shell has no updater: the check's refusal is shown.
  js("main", "document.getElementById('check-update-btn').click(); return 0");
  EXPECT_TRUE(pump_until([] {
    return text_of("main", "update-status") ==
           "Update failed: Shell operation updater.check is not supported";
  })) << text_of("main", "update-status");
  EXPECT_EQ(errors("main"), "[]");
  EXPECT_EQ(keep_screenshot(shell(), "main", "dashboard-settings"), "");
  js("main", "(await import('/router.js')).navigateTo('home'); return 0");
  EXPECT_EQ(keep_screenshot(shell(), "main", "dashboard-home"), "");
  ASSERT_TRUE(opened_in_main(shell(), "welcome.html"));
}

TEST_F(PagesInWebKit, TheDashboardsSectionsComeUpWithTheirBuiltInImages) {
  open_in_main(shell(), "app.html#home");
  ASSERT_TRUE(pump_until([] {
    return js("main",
              "return location.pathname === '/app.html' &&"
              " document.getElementById('user-email').textContent === 'ada@example.com'") == "true";
  })) << errors("main");
  // Each section once, until what it reads at its first visit is shown.
  const std::vector<std::pair<std::string, std::string>> sections = {
      {"home", "document.getElementById('hotkey-display').textContent === 'RightCtrl'"},
      {"superpowers",
       "document.querySelectorAll('.integration-card').length === 24 &&"
       " document.querySelector('#card-outlook img').complete"},
      {"history", "!document.getElementById('history-empty').hidden"},
      {"dictionary", "!document.getElementById('dictionary-empty').hidden"},
      {"snippets", "!document.getElementById('snippets-empty').hidden"},
  };
  for (const auto& [route, shown] : sections) {
    js("main", "(await import('/router.js')).navigateTo('" + route + "'); return 0");
    ASSERT_TRUE(pump_until([&] { return js("main", "return " + shown) == "true"; })) << route;
    EXPECT_EQ(errors("main"), "[]") << route;
    EXPECT_EQ(keep_screenshot(shell(), "main", "section-" + route), "") << route;
  }
  EXPECT_EQ(js("main", "return document.querySelector('#card-outlook img').naturalWidth"), "96");
  ASSERT_TRUE(opened_in_main(shell(), "welcome.html"));
}

// A page runs the application's own scripts only: a script or a handler
// that slipped into its markup is refused, a module of its own still runs.
// The dashboard in main, once its Home section has its markup.
[[nodiscard]] bool open_home(shell::Shell& shell) {
  open_in_main(shell, "app.html#home");
  return pump_until([&] {
    return test::run_js(shell, "main",
                        "return location.pathname === '/app.html' &&"
                        " document.getElementById('page-home').childElementCount > 0") == "true";
  });
}

TEST_F(PagesInWebKit, APageRefusesScriptsInItsMarkupAndRunsItsOwn) {
  ASSERT_TRUE(open_home(shell())) << errors("main");
  EXPECT_EQ(errors("main"), "[]");
  js("main",
     "window.__ran = [];"
     " const inline = document.createElement('script');"
     " inline.textContent = \"window.__ran.push('inline script')\";"
     " document.body.appendChild(inline);"
     " const handler = document.createElement('div');"
     " handler.setAttribute('onclick', \"window.__ran.push('inline handler')\");"
     " document.body.appendChild(handler);"
     " handler.click();"
     " const own = document.createElement('script');"
     " own.type = 'module';"
     " own.src = 'shared/dom.js';"
     " own.onload = () => window.__ran.push('own module');"
     " document.body.appendChild(own);"
     " return 0");
  ASSERT_TRUE(pump_until([] { return js("main", "return window.__ran.length > 0") == "true"; }));
  EXPECT_EQ(js("main", "return window.__ran.join()"), "own module");
  EXPECT_TRUE(pump_until([] {
    const std::string seen = errors("main");
    return seen.find("script-src-elem") != std::string::npos &&
           seen.find("script-src-attr") != std::string::npos;
  })) << errors("main");
  ASSERT_TRUE(opened_in_main(shell(), "welcome.html"));
}

// What a page shows (an agent's answer, a service's text) cannot make it
// load from elsewhere: an image, a request or a frame from another origin is
// refused, while the page's own images and the analytics client's ingestion
// origin are reached.
TEST_F(PagesInWebKit, APageLoadsNothingFromOtherOrigins) {
  ASSERT_TRUE(open_home(shell())) << errors("main");
  const std::string elsewhere = api_->url();
  js("main", fmt::format(R"JS(
       window.__reach = {{}};
       window.__refused = [];
       document.addEventListener('securitypolicyviolation', (e) => window.__refused.push(e.effectiveDirective));
       const image = (name, src) => {{
         const img = document.createElement('img');
         img.onload = () => {{ window.__reach[name] = 'loaded'; }};
         img.onerror = () => {{ window.__reach[name] = 'refused'; }};
         img.src = src;
         document.body.append(img);
       }};
       image('own image', 'logo.png');
       image('remote image', '{0}/logo.png');
       fetch('{0}/v1/anything', {{mode: 'no-cors'}}).then(() => 'loaded', () => 'refused').then((r) => {{ window.__reach.request = r; }});
       fetch('{1}/e/', {{mode: 'no-cors'}}).then(() => 'loaded', () => 'refused').then((r) => {{ window.__reach.ingestion = r; }});
       const frame = document.createElement('iframe');
       frame.src = '{0}/';
       document.body.append(frame);
       return 0;)JS",
                         elsewhere, ingestion_->url()));
  ASSERT_TRUE(pump_until([] {
    return js("main",
              "return Object.keys(window.__reach).length === 4 &&"
              " window.__refused.includes('frame-src')") == "true";
  })) << js("main", "return JSON.stringify([window.__reach, window.__refused])");
  EXPECT_EQ(js("main",
               "const r = window.__reach; return JSON.stringify([r['own image'], r['remote "
               "image'], r.request, r.ingestion])"),
            R"(["loaded","refused","refused","loaded"])");
  EXPECT_EQ(js("main", "return JSON.stringify([...new Set(window.__refused)].sort())"),
            R"(["connect-src","frame-src","img-src"])");
  ASSERT_TRUE(opened_in_main(shell(), "welcome.html"));
}

// A long dictionary through the real commands: the section draws a page of
// it, its search reads the whole file, and a later visit shows a change
// another program made to the file.
TEST_F(PagesInWebKit, ALongDictionaryComesAPageAtATimeAndFollowsItsFile) {
  const auto file = data_->path() / "data" / "dictionary.json";
  const auto write_words = [&](const std::string& newest) {
    std::string out = "[" + newest;
    for (int i = 150; i >= 1; --i) {
      out += (i == 150 && newest.empty() ? "" : ",") +
             fmt::format(R"({{"id":"{0}","word":"word {0}"}})", i);
    }
    test::write_file(file, out + "]");
  };
  write_words("");
  open_in_main(shell(), "app.html#dictionary");
  const auto shows = [](int rows, const std::string& first, const std::string& count) {
    return pump_until([&] {
      return js("main",
                "const r = document.querySelectorAll('#dictionary-list .list-row-title');"
                " return r.length + ':' + (r.length ? r[0].textContent : '') + ':' +"
                " document.getElementById('word-count').textContent") ==
             fmt::format("{}:{}:{}", rows, first, count);
    });
  };
  ASSERT_TRUE(shows(100, "word 150", "150 words in your dictionary")) << errors("main");
  js("main",
     "const s = document.getElementById('dictionary-search'); s.value = 'WORD 7';"
     " s.dispatchEvent(new Event('input')); return 0");
  ASSERT_TRUE(shows(11, "word 79", "150 words in your dictionary"));
  // Word 7, far past the rows drawn before, is among them.
  EXPECT_EQ(js("main", "return document.querySelector('#dictionary-list').lastChild.textContent"),
            "word 7EditDelete");

  write_words(R"({"id":"999","word":"word 7 again"})");
  js("main",
     "const {navigateTo} = await import('/router.js');"
     " navigateTo('home'); navigateTo('dictionary'); return 0");
  ASSERT_TRUE(shows(12, "word 7 again", "151 words in your dictionary"));
  EXPECT_EQ(errors("main"), "[]");
  std::filesystem::remove(file);
  open_in_main(shell(), "welcome.html");
  ASSERT_TRUE(wait_for_page(shell(), "main"));
}

// A dictation while the dashboard has the focus goes into its focused
// field at the caret, replacing the selection, and the page reacts as to
// typing (the search filters its list). Home's catch-all box leaves a text
// that a field took, and still gets one that none took.
TEST_F(PagesInWebKit, ADictationGoesIntoTheDashboardsFocusedField) {
  const auto file = data_->path() / "data" / "dictionary.json";
  test::write_file(file, R"([{"id":"1","word":"apple"},{"id":"2","word":"banana"},)"
                         R"({"id":"3","word":"apricot"}])");
  // The next tests find the window as the others leave it, whatever fails.
  struct Restore {
    std::filesystem::path file;
    ~Restore() {
      std::filesystem::remove(file);
      open_in_main(shell(), "welcome.html");
      EXPECT_TRUE(wait_for_page(shell(), "main"));
    }
  } restore{file};
  ASSERT_TRUE(opened_in_main(shell(), "app.html#home"));
  shell().show("main");
  shell().focus("main");
  ASSERT_TRUE(pump_until([&] { return shell().is_focused("main") == true; }));
  // Events reach a page in the order sent: once a marker sent last is in,
  // so is everything before it.
  js("main",
     "window.__marks = 0; await appShell.event.listen('test-mark', () => window.__marks++);"
     " return 0");
  int marks = 0;
  const auto all_in = [&] {
    shell().emit("test-mark", json::Ordered());
    ++marks;
    return pump_until([&] { return js("main", "return window.__marks") == std::to_string(marks); });
  };
  const std::string home_box = "return document.getElementById('test-input').value";
  struct Case {
    const char* name;
    const char* route;
    const char* ready;     // the section has drawn what the case needs
    const char* prepare;   // focuses the field, sets its text and selection
    const char* field;     // the field's selector
    const char* text;      // dictated
    const char* value;     // the field's value after
    const char* reaction;  // the page's own answer to the input, or null
    const char* home_box;  // Home's box after: untouched by a text a field took
  };
  const Case cases[] = {
      {"the dictionary's search", "dictionary",
       "document.querySelectorAll('#dictionary-list .list-row').length === 3",
       "const f = document.getElementById('dictionary-search'); f.hidden = false; f.value = 'xy';"
       " f.focus(); f.select();",
       "#dictionary-search", "ap", "ap",
       "document.querySelectorAll('#dictionary-list .list-row').length === 2", ""},
      {"a snippet's text, at the caret", "snippets",
       "document.querySelector('#page-snippets .list-add-btn')",
       "document.querySelector('#page-snippets .list-add-btn').click();"
       " const f = document.getElementById('content-input'); f.value = 'Kind Ada';"
       " f.focus(); f.setSelectionRange(4, 4);",
       "#content-input", " regards,", "Kind regards, Ada", nullptr, ""},
      {"Home's Try It Now", "home", "document.getElementById('test-input')",
       "const f = document.getElementById('test-input'); f.value = 'Hello'; f.focus();"
       " f.setSelectionRange(5, 5);",
       "#test-input", " world", "Hello world", nullptr, "Hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    js("main", std::string("(await import('/router.js')).navigateTo('") + c.route + "'); return 0");
    ASSERT_TRUE(pump_until(
        [&] { return js("main", std::string("return !!(") + c.ready + ")") == "true"; }));
    js("main", std::string(c.prepare) + " return 0");
    const std::string value = std::string("return document.querySelector('") + c.field + "').value";
    // What the session sends: the text for the field, then the result.
    shell().emit("own-field-text", json::Ordered(c.text));
    shell().emit("result-text", json::Ordered(c.text));
    ASSERT_TRUE(pump_until([&] { return js("main", value) == c.value; }))
        << js("main", value) << " "
        << js("main",
              "return document.activeElement.id + ' ' + document.hasFocus() + ' ' +"
              " JSON.stringify(window.__pageErrors)");
    if (c.reaction != nullptr) {
      EXPECT_TRUE(
          pump_until([&] { return js("main", std::string("return ") + c.reaction) == "true"; }));
    }
    ASSERT_TRUE(all_in());
    // The field holds the text once.
    EXPECT_EQ(js("main", value), c.value);
    EXPECT_EQ(js("main", home_box), c.home_box);
  }
  // No field has the focus: the text lands in Home's box, after the text
  // already there.
  js("main", "document.activeElement.blur(); return 0");
  shell().emit("own-field-text", json::Ordered("again"));
  shell().emit("result-text", json::Ordered("again"));
  ASSERT_TRUE(all_in());
  EXPECT_EQ(js("main", home_box), "Hello world again");
  EXPECT_EQ(errors("main"), "[]");
}

// Hides the main window and waits for its page's answer: whether the page
// was let go.
bool let_go_when_hidden() {
  test::LogCapture log("debug");
  shell_of_tests().hide("main");
  const std::string let_go = "The page of window main is let go while the window is hidden";
  const std::string kept = "The page of window main keeps itself while the window is hidden";
  EXPECT_TRUE(pump_until([&] { return log.contains(let_go) || log.contains(kept); }));
  return log.contains(let_go);
}

// The hidden window's page is let go and loaded again when the window is
// shown: the dashboard comes back signed in, at the section it showed, and
// the welcome page at its landing, without a script error. A page that holds
// what the user typed keeps its document.
TEST_F(PagesInWebKit, AHiddenWindowsPageComesBackAtItsPlaceUnlessItHoldsWhatTheUserTyped) {
  shell().unload_while_hidden("main", true);
  const std::string dashboard =
      "return location.pathname === '/app.html' && location.hash === '#dictionary' &&"
      " document.getElementById('user-email').textContent === 'ada@example.com' &&"
      " !document.getElementById('dictionary-empty').hidden &&"
      " document.querySelector('.nav-item.active').dataset.route === 'dictionary'";
  const std::string landing =
      "return location.pathname === '/welcome.html' &&"
      " !document.getElementById('landing-view').hidden &&"
      " document.getElementById('loading-state').hidden";
  struct Case {
    std::string page;
    std::string ready;   // true once the page has shown itself
    std::string typing;  // what the user does then
    std::string shown;   // true while the page shows what it should
    bool kept;
  };
  const std::vector<Case> cases = {
      {"app.html#dictionary", dashboard, "", dashboard, false},
      {"welcome.html", landing, "", landing, false},
      {"welcome.html", landing,
       "document.getElementById('email-btn-toggle').click();"
       " document.getElementById('email').value = 'ada@exa';",
       "return !document.getElementById('email-view').hidden &&"
       " document.getElementById('email').value === 'ada@exa'",
       true},
  };
  // The page before is marked, so that the new one is told apart from it
  // (a page of the dashboard would take the next as a move to a section).
  const auto open = [](const std::string& page, const std::string& ready) {
    js("main", "window.__left = true; return 0");
    open_in_main(shell(), page);
    return pump_until([&] {
      return js("main", "return window.__left === undefined") == "true" &&
             js("main", ready) == "true";
    });
  };
  ASSERT_TRUE(open("welcome.html", landing));
  for (const auto& c : cases) {
    ASSERT_TRUE(open(c.page, c.ready)) << c.page << errors("main");
    // Done again until it shows: the page may still be setting itself up.
    ASSERT_TRUE(pump_until([&] {
      js("main", c.typing + " window.__sameDocument = true; return 0");
      return js("main", c.shown) == "true";
    })) << c.page;
    EXPECT_EQ(let_go_when_hidden(), !c.kept) << c.page;
    if (!c.kept) {
      EXPECT_EQ(js("main", "return 1"), "error: the page of window main is let go while hidden");
    }
    shell().show("main");
    ASSERT_TRUE(pump_until([] { return shell().is_visible("main") == true; }));
    ASSERT_TRUE(pump_until([&] { return js("main", c.shown) == "true"; }))
        << c.page << errors("main");
    EXPECT_EQ(js("main", "return window.__sameDocument === true"), c.kept ? "true" : "false")
        << c.page;
    EXPECT_EQ(errors("main"), "[]") << c.page;
  }
  shell().unload_while_hidden("main", false);
  ASSERT_TRUE(open("welcome.html", landing));
}

// The desktop's dark preference as GTK holds it, for the scope: the
// application's dark variant, or a dark theme by its name; WebKitGTK hands
// either to the pages as prefers-color-scheme.
class GtkLook {
 public:
  GtkLook() { g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme_, nullptr); }
  ~GtkLook() {
    prefer_dark(false);
    theme(theme_ != nullptr ? theme_ : "Adwaita");
    g_free(theme_);
  }
  GtkLook(const GtkLook&) = delete;
  GtkLook& operator=(const GtkLook&) = delete;

  static void prefer_dark(bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 dark ? TRUE : FALSE, nullptr);
  }
  static void theme(const char* name) {
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", name, nullptr);
  }

 private:
  gchar* theme_ = nullptr;
};

// Whether a window's page draws in its dark look.
bool looks_dark(const std::string& label) {
  return test::run_js(shell_of_tests(), label,
                      "return matchMedia('(prefers-color-scheme: dark)').matches") == "true";
}

TEST_F(PagesInWebKit, ADarkGtkThemeGivesThePagesTheirDarkLook) {
  ASSERT_TRUE(wait_for_page(shell(), "main"));
  GtkLook look;
  const auto ground = [] {
    return js("main", "return getComputedStyle(document.body).backgroundColor");
  };
  EXPECT_FALSE(looks_dark("main"));
  EXPECT_EQ(ground(), "rgb(255, 255, 255)");
  const std::vector<std::pair<std::string, std::function<void(bool)>>> ways = {
      {"gtk-application-prefer-dark-theme", GtkLook::prefer_dark},
      {"the theme Adwaita-dark",
       [](bool dark) { GtkLook::theme(dark ? "Adwaita-dark" : "Adwaita"); }},
  };
  for (const auto& [way, set] : ways) {
    set(true);
    EXPECT_TRUE(pump_until([] { return looks_dark("main") && looks_dark("bubble"); })) << way;
    EXPECT_EQ(ground(), "rgb(13, 19, 32)") << way;
    set(false);
    EXPECT_TRUE(pump_until([] { return !looks_dark("main") && !looks_dark("bubble"); })) << way;
    EXPECT_EQ(ground(), "rgb(255, 255, 255)") << way;
  }
  // The dashboard in its dark look, kept for a look after the run.
  GtkLook::prefer_dark(true);
  open_in_main(shell(), "app.html#home");
  ASSERT_TRUE(pump_until([] {
    return js("main",
              "return location.pathname === '/app.html' && document.readyState === 'complete'") ==
           "true";
  }));
  EXPECT_TRUE(looks_dark("main"));
  EXPECT_EQ(js("main", "return getComputedStyle(document.body).color"), "rgb(230, 234, 241)");
  EXPECT_EQ(ground(), "rgb(13, 19, 32)");
  EXPECT_EQ(keep_screenshot(shell(), "main", "dashboard-home-dark"), "");
  // The logo's name is drawn in the look's ink, also when the look changes
  // while the dashboard shows.
  const auto logo = [] {
    return js("main",
              "const img = document.querySelector('.sidebar-logo img');"
              "return img.complete && img.naturalWidth === 921 ?"
              " img.currentSrc.replace(/^.*\\//, '') : 'loading'");
  };
  EXPECT_TRUE(pump_until([&] { return logo() == "quorl-full-logo-dark.png"; })) << logo();
  GtkLook::prefer_dark(false);
  EXPECT_TRUE(pump_until([&] { return logo() == "quorl-full-logo.png"; })) << logo();
  ASSERT_TRUE(opened_in_main(shell(), "welcome.html"));
}

// axe-core over the pages as a user meets them, with the options of the
// Chromium page tests: the findings of every page looked at, under a line
// naming it, so that one failure tells all. A picture of the page is kept
// under the name given, for a look after the run.
class Findings {
 public:
  void look(const std::string& label, const std::string& what, const std::string& picture) {
    const auto lines = test::axe_violations(shell_of_tests(), label);
    EXPECT_EQ(keep_screenshot(shell_of_tests(), label, picture), "") << what;
    if (lines.empty()) return;
    found_ += what + ":\n";
    for (const auto& line : lines) found_ += line + "\n";
  }
  const std::string& all() const { return found_; }

 private:
  std::string found_;
};

// Something in every section: what the native side and the product's API
// service hold for the dashboard in the axe test.
void fill_the_dashboard(test::FakeApi& api) {
  native.canned = {
      {"get_prereq_status", json::Ordered{{"gateway_url", api.url()}, {"hotkey_mode", "x11"}}},
      {"auth_get_token", "id-token-1"},
      {"fetch_user_stats",
       json::Ordered::parse(R"({"streak":3,"total_time_saved_ms":5400000,"total_words":15400})")},
      {"history_get_entries", json::Ordered::parse(R"([
        {"id":"h-1","text":"Dear team, the report is attached.","mode":"dictation",
         "timestamp_ms":1710503880000},
        {"id":"h-2","text":"Thanks, I will be there at 3.","input":"reply saying I will be there",
         "mode":"command","timestamp_ms":1710498600000},
        {"id":"h-3","text":"It is **21 °C** in Lisbon, sunny all day.\n\n- Wind: light\n- Rain: none\n\nSee [the forecast](https://weather.example/lisbon).",
         "input":"weather in Lisbon","mode":"agent","timestamp_ms":1710244800000}])")},
  };
  // The dictionary and the snippets as the program keeps them.
  const auto data = shell_of_tests().data_dir();
  test::write_file(data / "dictionary.json",
                   R"([{"id":"2","word":"Kubernetes"},{"id":"1","word":"Quorl"}])");
  test::write_file(data / "snippets.json",
                   R"([{"id":"1","title":"my email address","content":"ada@example.com"}])");
  api.set_connected("gmail", true);
  const std::string agents = R"([
    {"id":"d-1","name":"Half-made digest","status":"draft","description":""},
    {"id":"a-1","name":"Morning Briefing with a name long enough to be cut on a narrow card",
     "status":"active",
     "description":"Give me my morning briefing — today's meetings, unread emails, and top news.",
     "trigger_type":"cron","cron_expression":"0 7 * * 1-5","timezone":"UTC",
     "tool_categories":["email","web_search","calendar"],
     "last_execution_at":"2024-03-15T11:55:00Z",
     "output_delivery":[{"channel":"email","to":"ada@example.com"}],
     "stats":{"run_count":4,"total_tool_calls":12,"last_run_duration_ms":5300,
              "consecutive_failures":1}},
    {"id":"a-2","name":"Inbox watcher","status":"paused","description":"Watch for urgent mail",
     "trigger_type":"event",
     "event_trigger":{"service":"gmail","event_type":"new_email","filter":"from:boss@example.com"},
     "tool_categories":["email"]}])";
  api.reply("GET", "/api/agents", test::ApiReply::json(200, agents));
  api.reply("GET", "/api/oauth/accounts",
            test::ApiReply::json(200, R"([{"service":"gmail","connected":true}])"));
  for (const auto& agent : json::Json::parse(agents)) {
    const std::string path = "/api/agents/" + agent["id"].get<std::string>();
    api.reply("GET", path, test::ApiReply::json(200, agent.dump()));
    api.reply("GET", path + "/executions", test::ApiReply::json(200, R"([
      {"id":"x-1","status":"completed","started_at":"2024-03-15T11:57:00Z",
       "final_text":"**Sunny**, 21 °C\n\n| a | b |\n|---|---|\n| 1 | 2 |"},
      {"id":"x-2","status":"failed","started_at":"2024-03-15T11:00:00Z",
       "error":"The mail service refused the token"},
      {"id":"x-3","status":"timeout","started_at":"2024-03-15T10:30:00Z"}])"));
  }
}

// The welcome page, the onboarding and every section of the dashboard in
// the look the desktop prefers now, as `look` names it.
void look_at_the_main_pages(Findings& findings, const std::string& look) {
  const auto js = [](const std::string& body) {
    return test::run_js(shell_of_tests(), "main", body);
  };
  const auto until = [&](const std::string& what, const std::string& shown) {
    const bool ok = pump_until([&] { return js("return " + shown) == "true"; });
    EXPECT_TRUE(ok) << what << " (" << look << ")";
    return ok;
  };
  const auto open = [&](const std::string& page, const std::string& what,
                        const std::string& shown) {
    EXPECT_TRUE(open_in_main(shell_of_tests(), page)) << page;
    return until(what, shown);
  };

  if (!open("welcome.html", "the landing view",
            "location.pathname === '/welcome.html' &&"
            " !document.getElementById('landing-view').hidden"))
    return;
  findings.look("main", "welcome, " + look, look + "-welcome");
  js("document.getElementById('email-btn-toggle').click();"
     "document.getElementById('email').value = 'ada@example.com';"
     "document.getElementById('password').value = 'wrong password';"
     "document.getElementById('sign-in-btn').click(); return 0");
  if (!until("the refused sign-in", "!document.getElementById('error-message').hidden")) return;
  findings.look("main", "welcome, a refused sign-in in the e-mail form, " + look,
                look + "-welcome-refused");

  if (!open("onboarding.html", "the hotkey step",
            "location.pathname === '/onboarding.html' &&"
            " !document.getElementById('panel-2').hidden"))
    return;
  findings.look("main", "onboarding, the hotkey step, " + look, look + "-onboarding");
  js("document.getElementById('continue-btn').click(); return 0");
  if (!until("the first dictation", "!document.getElementById('panel-3').hidden")) return;
  for (const auto& [event, payload, status] :
       {std::tuple{"state-changed", "listening", "Listening..."},
        std::tuple{"gateway-error", "UNAVAILABLE", "Error — try again"}}) {
    shell_of_tests().emit(event, json::Ordered(payload));
    if (!until(status, "document.getElementById('status-text').textContent === '" +
                           std::string(status) + "'"))
      return;
    findings.look(
        "main",
        std::string("onboarding, the first dictation after ") + event + " " + payload + ", " + look,
        look + "-onboarding-" + event);
  }
  shell_of_tests().emit("state-changed", json::Ordered("idle"));

  if (!open("app.html#home", "the dashboard",
            "location.pathname === '/app.html' &&"
            " document.getElementById('user-email').textContent !== ''"))
    return;
  const std::vector<std::pair<std::string, std::string>> sections = {
      {"home", "document.getElementById('stat-words').textContent === '15.4k'"},
      {"superpowers", "document.getElementById('status-gmail').textContent === 'Connected'"},
      {"agents", "document.querySelectorAll('#agents-list .agents-card').length === 3"},
      {"settings", "document.getElementById('output-language').options.length === 26"},
      {"history", "document.querySelectorAll('#history-list .history-card').length === 3"},
      {"dictionary", "document.querySelectorAll('#dictionary-list .list-row').length === 2"},
      {"snippets", "document.querySelectorAll('#snippet-list .list-row').length === 1"},
  };
  for (const auto& [route, shown] : sections) {
    js("(await import('/router.js')).navigateTo('" + route + "'); return 0");
    if (!until("the " + route + " section's data", shown)) return;
    findings.look("main", route + ", " + look, look + "-section-" + route);
  }
  // History: an agent's long answer opened, its link shown.
  const std::string answer = "document.querySelector('.history-card[data-id=\"h-3\"] ";
  js("(await import('/router.js')).navigateTo('history'); return 0");
  if (!until("the answer's button", "!" + answer + ".history-more-btn').hidden")) return;
  js(answer + ".history-more-btn').click(); return 0");
  if (!until("the answer opened", answer + ".history-text a').getClientRects().length > 0")) return;
  findings.look("main", "an agent's answer opened in History, " + look, look + "-history-opened");
  // Agents: an agent's runs, opened; the confirmation of a delete; an
  // error notification.
  js("(await import('/router.js')).navigateTo('agents'); document.querySelector("
     "'#agents-list .agents-card:nth-child(2) .agents-card-open').click(); return 0");
  if (!until("the agent's runs",
             "document.querySelectorAll('#agents-exec-list .agents-exec').length === 3"))
    return;
  js("for (const head of document.querySelectorAll('#agents-exec-list .agents-exec-head'))"
     " head.click(); return 0");
  findings.look("main", "an agent's runs, " + look, look + "-agent-runs");
  js("document.getElementById('agents-detail-back').click(); document.querySelector("
     "'#agents-list .agents-card:nth-child(2) .agents-card-btn.delete').click(); return 0");
  if (!until("the confirmation", "document.querySelector('dialog[open]') !== null")) return;
  findings.look("main", "the confirmation of a delete, " + look, look + "-confirmation");
  js("document.querySelector('dialog[open] button[data-answer=\"no\"]').click();"
     "(await import('/shared/dialogs.js'))"
     ".notify('Delete failed: Not authenticated', 'error', 600000); return 0");
  if (!until("the notification",
             "document.querySelector('dialog[open]') === null &&"
             " document.querySelector('.quorl-note') !== null"))
    return;
  findings.look("main", "an error notification, " + look, look + "-notification");
  EXPECT_EQ(js("return JSON.stringify(window.__pageErrors)"), "\"[]\"") << look;
}

TEST_F(PagesInWebKit, AxeFindsNothingWrongInThePagesOfMainInEitherLook) {
  fill_the_dashboard(*api_);
  native.refused = {{"auth_sign_in_email", "INVALID_LOGIN_CREDENTIALS"}};
  native.canned.emplace("update_hotkey_config", nullptr);
  Findings findings;
  GtkLook look;
  for (const bool dark : {false, true}) {
    GtkLook::prefer_dark(dark);
    ASSERT_TRUE(pump_until([&] { return looks_dark("main") == dark; }));
    look_at_the_main_pages(findings, dark ? "dark" : "light");
  }
  EXPECT_TRUE(findings.all().empty()) << findings.all();
  open_in_main(shell(), "welcome.html");
  ASSERT_TRUE(wait_for_page(shell(), "main"));
}

TEST_F(PagesInWebKit, AxeFindsNothingWrongInTheBubbleAndTheResponseWindow) {
  Findings findings;
  shell().show("bubble");
  ASSERT_TRUE(pump_until([] { return shell().is_visible("bubble") == true; }));
  for (const auto& [event, payload, status, picture] :
       {std::tuple{"state-changed", "listening", "Listening", "listening"},
        std::tuple{"final-text", "Hello there", "Listening", "transcript"},
        std::tuple{"state-changed", "processing", "Processing", "processing"},
        std::tuple{"gateway-error", "Connection refused", "Error", "error"}}) {
    shell().emit(event, json::Ordered(payload));
    EXPECT_TRUE(pump_until([&] { return text_of("bubble", "status-text") == status; }))
        << event << " " << payload << ": " << text_of("bubble", "status-text");
    findings.look("bubble", std::string("the bubble after ") + event + " " + payload,
                  std::string("bubble-") + picture);
  }
  shell().hide("bubble");
  shell().emit("state-changed", json::Ordered("idle"));
  EXPECT_EQ(errors("bubble"), "[]");

  for (const auto& [mode, text, shown] :
       {std::tuple{"dictation", "Dear team, the report is attached.",
                   "Dear team, the report is attached."},
        std::tuple{"agent", "**Sunny**, 21 °C\n\n| Day | Max |\n|---|---|\n| Mon | 21 |",
                   "Sunny, 21 °C"}}) {
    {
      std::lock_guard guard(native.lock);
      native.final_text = text;
      native.agent_outcome = json::Ordered{{"kind", "result"}, {"text", text}};
    }
    open_response(mode);
    EXPECT_TRUE(pump_until([&] {
      return text_of("response-popup", "response-text").starts_with(shown);
    })) << mode
        << ": " << text_of("response-popup", "response-text");
    findings.look("response-popup", std::string("the response window, ") + mode,
                  std::string("response-") + mode);
    EXPECT_EQ(errors("response-popup"), "[]");
    TearDown();
  }
  EXPECT_TRUE(findings.all().empty()) << findings.all();
}

}  // namespace
