/*
 * Drives one WebKit page over the remote inspector, all on a private GLib context that the opening
 * thread pushes as its thread default. `connect` repeats `open`, which scrapes the HTTP listing
 * for the page's socket link, opens the WebSocket and waits for the page's target id. `evaluate`
 * wraps each command in `Target.sendMessageToTarget` and waits for the matching
 * `Target.dispatchMessageFromTarget`. Signal handlers fill `State`'s inbox, target and closed
 * flag. They run only while `pump` iterates the context, so nothing arrives between calls.
 */
#include "inspector.hpp"

#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <regex>
#include <thread>

namespace quorl::test {

using namespace std::chrono_literals;

// The address's port is left zero, so bind lets the kernel pick a free one and getsockname reads
// it back; the socket is closed before the number is returned.
int free_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Shared with the socket's signal handlers: "message" appends to `inbox` and follows target moves,
// and "closed" sets `closed`.
struct PageInspector::State {
  GMainContext* context = nullptr;
  SoupSession* session = nullptr;
  SoupWebsocketConnection* socket = nullptr;
  std::string target;  // the page's id inside the connection
  // Every parsed message in arrival order; `open` and `evaluate` scan it, and `evaluate` removes
  // the answers it takes.
  std::deque<json::Json> inbox;
  bool closed = false;
  // Inner command ids; the outer wrapper adds 1000000 (evaluate) or 2000000 (send_evaluation) so
  // the two kinds cannot clash.
  int next_id = 1;

  // The socket is closed and released before the session. Then the context is drained and popped,
  // which GLib requires on the thread that pushed it.
  ~State() {
    if (socket != nullptr) {
      if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      }
      g_object_unref(socket);
    }
    if (session != nullptr) g_object_unref(session);
    if (context != nullptr) {
      // A non-blocking iteration returns true while it dispatched something, so this stops once
      // nothing is pending.
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    }
  }

  // Runs the context until the predicate holds or the limit passes.
  template <class F>
  bool pump(F done, std::chrono::milliseconds limit) {
    // `done` is tested before the clock, so a predicate that already holds returns true even with
    // a zero limit; a wait can overrun the deadline by about one tick.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Wakes at least every 50 ms to look at the clock.
      GSource* tick = g_timeout_source_new(50);
      g_source_set_callback(
          tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context);
      // Blocks until the tick or any other event is dispatched; the tick is destroyed each round
      // whether it fired or not.
      g_main_context_iteration(context, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    return true;
  }

  // A blocking GET of the listing page; any transport failure gives nullopt and its error is
  // dropped.
  std::optional<std::string> fetch_list(int port) {
    SoupMessage* message =
        soup_message_new("GET", ("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
    GError* error = nullptr;
    GBytes* body = soup_session_send_and_read(session, message, nullptr, &error);
    g_object_unref(message);
    if (body == nullptr) {
      g_clear_error(&error);
      return std::nullopt;
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    std::string text(data, size);
    g_bytes_unref(body);
    return text;
  }

  void send(const json::Json& message) {
    const std::string text = message.dump();
    soup_websocket_connection_send_text(socket, text.c_str());
  }

  // An evaluation whose answer nobody waits for.
  void send_evaluation(const std::string& expression) {
    // The inner id is taken before the increment and the outer after it: with next_id 5, the inner
    // id is 5 and the outer 2000006. `call` matches only its own ids, so this answer stays in the
    // inbox.
    const json::Json inner = {{"id", next_id++},
                              {"method", "Runtime.evaluate"},
                              {"params", {{"expression", expression}}}};
    send({{"id", 2000000 + next_id},
          {"method", "Target.sendMessageToTarget"},
          {"params", {{"targetId", target}, {"message", inner.dump()}}}});
  }
};

PageInspector::PageInspector() : state_(std::make_unique<State>()) {}
PageInspector::~PageInspector() = default;

// Each attempt gets only what is left of one overall deadline.
Result<std::unique_ptr<PageInspector>> PageInspector::connect(int port, const std::string& page,
                                                              std::chrono::milliseconds limit) {
  // A page listed under its new address may still be on its way to another
  // web process: the socket it offered then closes before naming a target,
  // and the page is to be looked up again in the new listing.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool superseded = false;
    auto inspector = open(port, page, deadline, superseded);
    // Only a superseded attempt is retried; a success or any other failure returns at once.
    if (inspector || !superseded || std::chrono::steady_clock::now() > deadline) return inspector;
  }
}

Result<std::unique_ptr<PageInspector>> PageInspector::open(
    int port, const std::string& page, std::chrono::steady_clock::time_point deadline,
    bool& superseded) {
  // Clamped at zero, so a passed deadline gives a zero limit rather than a negative one.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
  std::unique_ptr<PageInspector> inspector(new PageInspector());
  State& s = *inspector->state_;
  s.context = g_main_context_new();
  // The session and the socket's signals then dispatch on this context, which is the one `pump`
  // iterates.
  g_main_context_push_thread_default(s.context);
  s.session = soup_session_new();

  // Each listed page: its address, then the button that opens its socket.
  const std::regex row(R"re(<div class="targeturl">([^<]*)</div>.*?/socket/(\d+)/(\d+)/WebPage)re");
  std::string socket_path;
  while (socket_path.empty()) {
    if (auto list = s.fetch_list(port)) {
      for (std::sregex_iterator it(list->begin(), list->end(), row), end; it != end; ++it) {
        // A substring test, and the first matching row wins.
        if ((*it)[1].str().find(page) != std::string::npos) {
          socket_path = "/socket/" + (*it)[2].str() + "/" + (*it)[3].str() + "/WebPage";
          break;
        }
      }
    }
    if (!socket_path.empty()) break;
    if (std::chrono::steady_clock::now() > deadline) {
      return fail("the program listed no page {} on port {}", page, port);
    }
    // The predicate never holds, so this only runs the context for 100 ms between listings.
    s.pump([] { return false; }, 100ms);
  }

  SoupMessage* message =
      soup_message_new("GET", ("ws://127.0.0.1:" + std::to_string(port) + socket_path).c_str());
  struct Connecting {
    SoupWebsocketConnection* socket = nullptr;
    std::string error;
    bool done = false;
  } connecting;
  soup_session_websocket_connect_async(
      s.session, message, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Connecting*>(data);
        GError* error = nullptr;
        c->socket = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
        if (error != nullptr) c->error = error->message;
        g_clear_error(&error);
        c->done = true;
      },
      &connecting);
  g_object_unref(message);
  // This fails on a timeout, with an empty error text, or on a connection that ended with an
  // error.
  if (!s.pump([&] { return connecting.done; }, limit) || connecting.socket == nullptr) {
    return fail("cannot open the inspector's socket: {}", connecting.error);
  }
  s.socket = connecting.socket;
  // Zero lifts libsoup's limit on incoming message size.
  soup_websocket_connection_set_max_incoming_payload_size(s.socket, 0);
  g_signal_connect(s.socket, "message",
                   G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* bytes, gpointer data) {
                     auto* state = static_cast<State*>(data);
                     gsize size = 0;
                     const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                     auto parsed = json::Json::parse(std::string(text, size), nullptr, false);
                     // Frames that are not JSON are dropped silently.
                     if (parsed.is_discarded()) return;
                     // A navigation that moves the page to another web process
                     // commits a new target in its place: the connection follows it.
                     if (parsed.value("method", "") == "Target.didCommitProvisionalTarget" &&
                         !state->target.empty() &&
                         parsed["params"].value("oldTargetId", "") == state->target) {
                       state->target = parsed["params"].value("newTargetId", "");
                     }
                     state->inbox.push_back(std::move(parsed));
                   }),
                   &s);
  g_signal_connect(s.socket, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer data) {
                     static_cast<State*>(data)->closed = true;
                   }),
                   &s);
  // The connection names the page's own target first.
  const bool found = s.pump(
      [&] {
        // Every page `Target.targetCreated` in the inbox is rescanned on each wake; the last one
        // wins.
        for (const auto& m : s.inbox) {
          if (m.value("method", "") == "Target.targetCreated" &&
              m["params"]["targetInfo"].value("type", "") == "page") {
            s.target = m["params"]["targetInfo"].value("targetId", "");
          }
        }
        return !s.target.empty() || s.closed;
      },
      limit);
  if (!found || s.target.empty()) {
    // Only a closed socket counts as superseded; a timeout with the socket still open ends
    // `connect`. Each message heard is shown cut to 300 characters.
    superseded = s.closed;
    std::string heard;
    for (const auto& m : s.inbox) heard += " " + m.dump().substr(0, 300);
    return fail("the inspector named no page target on {} (connection {}); it sent:{}", socket_path,
                s.closed ? "closed" : "open", heard);
  }
  // Setup messages are cleared so that `evaluate` starts from an empty inbox.
  s.inbox.clear();
  return inspector;
}

bool PageInspector::run_to_the_end(const std::string& expression, std::chrono::milliseconds limit) {
  State& s = *state_;
  s.send_evaluation(expression);
  // True once the socket's "closed" signal has been handled within the limit.
  return s.pump([&] { return s.closed; }, limit);
}

bool PageInspector::run_until_listed(const std::string& expression, int port,
                                     const std::string& next_page,
                                     std::chrono::milliseconds limit) {
  State& s = *state_;
  s.send_evaluation(expression);
  // Each wake makes a blocking request for the listing, so every check costs one HTTP round trip.
  const auto listed = [&] {
    const auto list = s.fetch_list(port);
    return list && list->find(next_page) != std::string::npos;
  };
  return s.pump(listed, limit);
}

Result<json::Json> PageInspector::evaluate(const std::string& expression,
                                           std::chrono::milliseconds limit) {
  State& s = *state_;
  // One inspector command to the page; its answer.
  const auto call = [&](const std::string& method, json::Json params) -> Result<json::Json> {
    // With next_id 3, the command goes out as outer id 1000003 carrying inner id 3, and only a
    // reply whose embedded id is 3 is taken.
    const int id = s.next_id++;
    const json::Json inner = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    s.send({{"id", 1000000 + id},
            {"method", "Target.sendMessageToTarget"},
            {"params", {{"targetId", s.target}, {"message", inner.dump()}}}});
    json::Json answer;
    const bool got = s.pump(
        [&] {
          for (auto it = s.inbox.begin(); it != s.inbox.end(); ++it) {
            if (it->value("method", "") != "Target.dispatchMessageFromTarget") continue;
            // The reply arrives as JSON text inside the wrapper's params and is parsed again;
            // answers for other ids stay queued.
            auto reply = json::Json::parse((*it)["params"].value("message", ""), nullptr, false);
            if (reply.is_object() && reply.value("id", -1) == id) {
              answer = std::move(reply);
              s.inbox.erase(it);
              return true;
            }
          }
          // A closed connection ends the wait, and the empty `answer` then becomes the "no answer"
          // failure below.
          return s.closed;
        },
        limit);
    if (!got || answer.is_null())
      return fail("no answer to {} (connection {})", method, s.closed ? "closed" : "open");
    // A protocol-level error fails the call. A thrown page exception cannot reach this point,
    // because the wrapped expression turns it into JSON text.
    if (answer.contains("error")) return fail("{} failed: {}", method, answer["error"].dump());
    return answer["result"];
  };
  // The value travels as JSON text, so that what comes back is plain data
  // and a rejection is told apart from a value.
  const std::string wrapped =
      "Promise.resolve().then(async () => (" + expression +
      ")).then((v) => JSON.stringify({ok: true, value: v === undefined ? null : v}),"
      " (e) => JSON.stringify({ok: false, error: String(e)}))";
  // The first step returns a remote promise object and no value; its objectId is then awaited with
  // returnByValue so that the JSON string comes back as the value.
  auto promise = call("Runtime.evaluate", {{"expression", wrapped}});
  if (!promise) return fail(promise.error());
  const std::string object = (*promise)["result"].value("objectId", "");
  if (object.empty()) return fail("the page gave no promise: {}", promise->dump());
  auto settled =
      call("Runtime.awaitPromise", {{"promiseObjectId", object}, {"returnByValue", true}});
  if (!settled) return fail(settled.error());
  const auto text = (*settled)["result"].value("value", "");
  // For `2+2` the text is {"ok":true,"value":4} and 4 is returned; `undefined` comes back as null;
  // `throw "x"` gives a failure reading x.
  auto outcome = json::Json::parse(text, nullptr, false);
  if (!outcome.is_object()) return fail("the page's answer is not JSON: {}", settled->dump());
  if (!outcome.value("ok", false)) return fail("{}", outcome.value("error", ""));
  return outcome["value"];
}

}  // namespace quorl::test
