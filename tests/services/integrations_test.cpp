// The connection commands (services, WhatsApp, connected apps) through the
// real dispatcher against the fake API service: the requests on the wire,
// the results and error texts, the start lines, and the guards on the
// address and on what lands in a path.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "block_on.hpp"
#include "loopback.hpp"
#include "services/integrations.hpp"

namespace {

using namespace quorl;
using namespace std::chrono_literals;
using test::ApiReply;
using test::error_envelope;
using test::ok_envelope;
using Lines = std::vector<std::string>;

// Each test gets a fresh FakeApi, QUORL_GATEWAY_URL set to the fake's address with one slash, its
// own event recorder and ProgramState. The base fixture stops the creator streams in TearDown.
class Connections : public test::ApiTest {};

// Builds a one-member object. Tests pass it to keys(), which adds gatewayUrl and token, so
// keys(with("service", "gmail")) carries all three keys a connection command reads.
json::Ordered with(const char* key, const std::string& value) {
  json::Ordered j = json::Ordered::object();
  j[key] = value;
  return j;
}

// Every command of the family with a payload of its own keys.
std::vector<std::pair<const char*, json::Ordered>> every_command() {
  // One entry for each of the eight commands, holding only the key of its own that it needs.
  // Callers add gatewayUrl and token, so the address, token and proxy tests run over the same list
  // and fail before any reply matters.
  return {
      {"integration_start_auth", with("service", "gmail")},
      {"integration_check_status", with("service", "gmail")},
      {"integration_disconnect", with("service", "gmail")},
      {"whatsapp_start_qr", json::Ordered::object()},
      {"whatsapp_pair_phone", with("phone", "1")},
      {"composio_list_apps", json::Ordered::object()},
      {"composio_connect", with("app", "A")},
      {"composio_disconnect", with("app", "A")},
  };
}

// The address is the fake's with zero to three slashes after it. Every form must give the same
// target and a url with exactly one slash before connect/gmail, so all final slashes are removed
// before the path is joined.
TEST_F(Connections, TheAddressLosesEveryFinalSlashAndTheServiceGoesInLetterForLetter) {
  for (const char* suffix : {"", "/", "//", "///"}) {
    json::Ordered payload = keys(with("service", "gmail"));
    payload["gatewayUrl"] = fake.url() + suffix;
    EXPECT_EQ(call("integration_start_auth", payload),
              ok_envelope(R"({"url":")" + fake.url() + R"(/connect/gmail"})"))
        << suffix;
  }
  // Four calls must leave four requests, so no suffix made the command refuse the address or skip
  // the request.
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_EQ(r.target, "/api/integrations/gmail/auth");
}

// Each case runs one command against the fake's default reply and checks the one request it adds:
// method, target, header lines and body.
TEST_F(Connections, EachCommandSendsItsRequestShape) {
  struct Case {
    const char* command;
    json::Ordered payload;
    const char* method;
    std::string target;
    Lines headers;
    std::string body;
  };
  // Expected by every case but the last, whose token is empty.
  const std::string auth = "Authorization: Bearer tok";
  // The app name holds a quote and a backslash, so the body must escape both. Its Content-Length
  // is computed from this text, so a wrong escape changes both the body and the header.
  const std::string app_body = R"({"app":"DIS\"CO\\RD"})";
  const Case cases[] = {
      {"integration_start_auth",
       keys(with("service", "gmail")),
       "POST",
       "/api/integrations/gmail/auth",
       {auth, "Content-Length: 0"},
       ""},
      {"integration_check_status",
       keys(with("service", "slack")),
       "GET",
       "/api/integrations/slack/status",
       {auth},
       ""},
      {"integration_disconnect",
       keys(with("service", "github")),
       "POST",
       "/api/integrations/github/disconnect",
       {auth, "Content-Length: 0"},
       ""},
      {"whatsapp_start_qr",
       keys(),
       "POST",
       "/api/integrations/whatsapp/qr",
       {auth, "Content-Length: 0"},
       ""},
      // The number travels in the query, every byte but letters, digits and
      // "-._~" percent-encoded.
      {"whatsapp_pair_phone",
       keys(with("phone", "+49 151-2.3_4~J\xC3\xBC")),
       "POST",
       "/api/integrations/whatsapp/pair-phone?phone=%2B49%20151-2.3_4~J%C3%BC",
       {auth, "Content-Length: 0"},
       ""},
      {"whatsapp_pair_phone",
       keys(with("phone", "")),
       "POST",
       "/api/integrations/whatsapp/pair-phone?phone=",
       {auth, "Content-Length: 0"},
       ""},
      {"composio_list_apps", keys(), "GET", "/api/integrations/composio/apps", {auth}, ""},
      {"composio_connect",
       keys(with("app", "DIS\"CO\\RD")),
       "POST",
       "/api/integrations/composio/connect",
       {auth, "Content-Type: application/json",
        "Content-Length: " + std::to_string(app_body.size())},
       app_body},
      {"composio_disconnect",
       keys(with("app", "DISCORD")),
       "POST",
       "/api/integrations/composio/disconnect",
       {auth, "Content-Type: application/json", "Content-Length: 17"},
       R"({"app":"DISCORD"})"},
      // An empty token still sends the word and its blank.
      {"integration_check_status",
       keys(with("service", "notion"), ""),
       "GET",
       "/api/integrations/notion/status",
       {"Authorization: Bearer "},
       ""},
  };
  // The request count is taken before each call, so a command sending nothing or sending twice
  // fails the size check instead of comparing against an older request.
  for (const auto& c : cases) {
    const std::size_t before = fake.requests().size();
    const std::string answer = call(c.command, c.payload);
    // rfind at position 0 is a starts-with test: the call must succeed without pinning the rest of
    // the envelope.
    EXPECT_EQ(answer.rfind(R"({"ok":true,)", 0), 0u) << c.command << ": " << answer;
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), before + 1) << c.command;
    // The request checked is the newest one, the one this case's call made.
    const auto& r = seen.back();
    EXPECT_EQ(r.method, c.method) << c.command;
    EXPECT_EQ(r.target, c.target) << c.command;
    EXPECT_EQ(r.header_lines(), c.headers) << c.command;
    EXPECT_EQ(r.body, c.body) << c.command;
  }
}

// Each case sets what the fake sends for its method and path, runs the command, and compares the
// whole envelope. Cases whose expected text ends in the ellipsis are compared by prefix only.
TEST_F(Connections, RepliesBecomeResultsWithEveryMemberWrittenOut) {
  struct Case {
    const char* command;
    json::Ordered payload;
    const char* method;
    std::string path;
    ApiReply reply;
    std::string envelope;  // or, ending in "…", the start of one
  };
  // Shortcut for a reply with a status and a body marked as JSON.
  const auto reply = [](int status, std::string body) { return ApiReply::json(status, body); };
  const json::Ordered gmail = keys(with("service", "gmail"));
  const json::Ordered phone = keys(with("phone", "+4915100"));
  const json::Ordered discord = keys(with("app", "DISCORD"));
  const std::string auth_path = "/api/integrations/gmail/auth";
  const std::string status_path = "/api/integrations/gmail/status";
  const std::string disconnect_path = "/api/integrations/gmail/disconnect";
  const std::string qr_path = "/api/integrations/whatsapp/qr";
  const std::string pair_path = "/api/integrations/whatsapp/pair-phone";
  const std::string apps_path = "/api/integrations/composio/apps";
  const std::string connect_path = "/api/integrations/composio/connect";
  const std::string app_off_path = "/api/integrations/composio/disconnect";
  // A 500 reply whose body starts with the single byte E9 and is labelled iso-8859-1. The expected
  // error holds the two bytes C3 A9 there, so the body is converted from its declared charset
  // before it enters the message.
  ApiReply latin1 = ApiReply::json(500,
                                   "\xE9"
                                   "chec");
  latin1.content_type = "text/plain; charset=iso-8859-1";
  // Only the start of a parse failure is pinned; the text after the colon comes from the JSON
  // parser.
  const std::string unparsable = R"({"ok":false,"error":"Failed to parse response: …)";
  // The cases are grouped by command. The comments inside state the rule each group checks, and
  // the expected envelopes show which members are always written, as null when absent or of the
  // wrong type.
  const Case cases[] = {
      // Sign-in addresses: only a JSON string counts; a reply that is no
      // object has no members; the last of two equal members counts.
      {"integration_start_auth", gmail, "POST", auth_path, reply(200, R"({"url":"https://a/x"})"),
       ok_envelope(R"({"url":"https://a/x"})")},
      {"integration_start_auth", gmail, "POST", auth_path, reply(200, R"({"url":5})"),
       ok_envelope(R"({"url":null})")},
      {"integration_start_auth", gmail, "POST", auth_path, reply(200, R"({"url":null,"x":1})"),
       ok_envelope(R"({"url":null})")},
      {"integration_start_auth", gmail, "POST", auth_path, reply(201, R"(["https://a/x"])"),
       ok_envelope(R"({"url":null})")},
      {"integration_start_auth", gmail, "POST", auth_path,
       reply(200, R"({"url":"https://a/1","url":"https://a/2"})"),
       ok_envelope(R"({"url":"https://a/2"})")},
      {"integration_start_auth", gmail, "POST", auth_path, reply(200, ""), unparsable},
      {"integration_start_auth", gmail, "POST", auth_path, reply(401, "token expired"),
       error_envelope("Auth failed (401 Unauthorized): token expired")},
      {"integration_start_auth", gmail, "POST", auth_path, reply(599, "odd"),
       error_envelope("Auth failed (599 <unknown status code>): odd")},
      {"integration_start_auth", gmail, "POST", auth_path, latin1,
       error_envelope("Auth failed (500 Internal Server Error): \xC3\xA9"
                      "chec")},
      // Status: a refusal is "not connected"; only JSON true is connected.
      {"integration_check_status", gmail, "GET", status_path, reply(200, R"({"connected":true})"),
       ok_envelope(R"({"connected":true})")},
      {"integration_check_status", gmail, "GET", status_path, reply(200, R"({"connected":"true"})"),
       ok_envelope(R"({"connected":false})")},
      {"integration_check_status", gmail, "GET", status_path, reply(200, R"({"connected":1})"),
       ok_envelope(R"({"connected":false})")},
      {"integration_check_status", gmail, "GET", status_path, reply(401, R"({"connected":true})"),
       ok_envelope(R"({"connected":false})")},
      {"integration_check_status", gmail, "GET", status_path, reply(404, "no"),
       ok_envelope(R"({"connected":false})")},
      {"integration_check_status", gmail, "GET", status_path, reply(500, "down"),
       ok_envelope(R"({"connected":false})")},
      {"integration_check_status", gmail, "GET", status_path, reply(200, "<html>"), unparsable},
      // A disconnect ends with "disconnected" only when the service took it.
      {"integration_disconnect", gmail, "POST", disconnect_path, reply(200, "not json"),
       ok_envelope(R"({"disconnected":true})")},
      {"integration_disconnect", gmail, "POST", disconnect_path, reply(204, ""),
       ok_envelope(R"({"disconnected":true})")},
      {"integration_disconnect", gmail, "POST", disconnect_path, reply(404, "no such link"),
       error_envelope("Disconnect failed (404 Not Found): no such link")},
      // WhatsApp: a missing or non-text event is "unknown", the others null.
      {"whatsapp_start_qr", keys(), "POST", qr_path,
       reply(200, R"({"event":"qr","qr_image":"data:image/png;base64,AA==","error":null})"),
       ok_envelope(R"({"event":"qr","qr_image":"data:image/png;base64,AA==","error":null})")},
      {"whatsapp_start_qr", keys(), "POST", qr_path, reply(500, "busy"),
       error_envelope("QR request failed (500 Internal Server Error): busy")},
      {"whatsapp_pair_phone", phone, "POST", pair_path,
       reply(200, R"({"event":"code","code":"QRL-7X2K"})"),
       ok_envelope(R"({"event":"code","code":"QRL-7X2K","error":null})")},
      {"whatsapp_pair_phone", phone, "POST", pair_path, reply(200, R"({"event":7,"code":7})"),
       ok_envelope(R"({"event":"unknown","code":null,"error":null})")},
      {"whatsapp_pair_phone", phone, "POST", pair_path, reply(200, R"({"event":null})"),
       ok_envelope(R"({"event":"unknown","code":null,"error":null})")},
      {"whatsapp_pair_phone", phone, "POST", pair_path, reply(200, R"({"event":""})"),
       ok_envelope(R"({"event":"","code":null,"error":null})")},
      {"whatsapp_pair_phone", phone, "POST", pair_path, reply(200, R"({"error":"rate limited"})"),
       ok_envelope(R"({"event":"unknown","code":null,"error":"rate limited"})")},
      {"whatsapp_pair_phone", phone, "POST", pair_path, reply(200, R"({"error":{"a":1}})"),
       ok_envelope(R"({"event":"unknown","code":null,"error":null})")},
      {"whatsapp_pair_phone", phone, "POST", pair_path, reply(200, R"(["code","QRL"])"),
       ok_envelope(R"({"event":"unknown","code":null,"error":null})")},
      {"whatsapp_pair_phone", phone, "POST", pair_path, reply(400, "bad number"),
       error_envelope("Pair phone failed (400 Bad Request): bad number")},
      // Connected apps: one entry that does not read empties the list.
      {"composio_list_apps", keys(), "GET", apps_path,
       reply(200, R"({"apps":[{"name":"DISCORD","connected":true},)"
                  R"({"connected":false,"name":"LINEAR","logo":"x"}]})"),
       ok_envelope(R"({"apps":[{"name":"DISCORD","connected":true},)"
                   R"({"name":"LINEAR","connected":false}]})")},
      {"composio_list_apps", keys(), "GET", apps_path, reply(200, R"({"apps":[["TRELLO",false]]})"),
       ok_envelope(R"({"apps":[{"name":"TRELLO","connected":false}]})")},
      {"composio_list_apps", keys(), "GET", apps_path,
       reply(200, R"({"apps":[{"name":"A","connected":true},{"name":"B"},)"
                  R"({"name":"C","connected":false}]})"),
       ok_envelope(R"({"apps":[]})")},
      {"composio_list_apps", keys(), "GET", apps_path,
       reply(200, R"({"apps":[{"name":"A","connected":"true"}]})"), ok_envelope(R"({"apps":[]})")},
      {"composio_list_apps", keys(), "GET", apps_path,
       reply(200, R"({"apps":[{"name":7,"connected":true}]})"), ok_envelope(R"({"apps":[]})")},
      {"composio_list_apps", keys(), "GET", apps_path, reply(200, R"({"apps":[3]})"),
       ok_envelope(R"({"apps":[]})")},
      {"composio_list_apps", keys(), "GET", apps_path, reply(200, "{}"),
       ok_envelope(R"({"apps":[]})")},
      {"composio_list_apps", keys(), "GET", apps_path, reply(200, R"({"apps":null})"),
       ok_envelope(R"({"apps":[]})")},
      {"composio_list_apps", keys(), "GET", apps_path, reply(200, R"({"apps":{"A":true}})"),
       ok_envelope(R"({"apps":[]})")},
      {"composio_list_apps", keys(), "GET", apps_path, reply(200, "apps"), unparsable},
      {"composio_list_apps", keys(), "GET", apps_path, reply(403, "no"),
       error_envelope("List apps failed (403 Forbidden): no")},
      {"composio_connect", discord, "POST", connect_path,
       reply(200, R"({"url":"https://c/x","connection_id":"conn-1"})"),
       ok_envelope(R"({"url":"https://c/x","connection_id":"conn-1"})")},
      {"composio_connect", discord, "POST", connect_path, reply(200, R"({"connection_id":"c"})"),
       ok_envelope(R"({"url":null,"connection_id":"c"})")},
      {"composio_connect", discord, "POST", connect_path,
       reply(200, R"({"url":"https://c/x","connection_id":7})"),
       ok_envelope(R"({"url":"https://c/x","connection_id":null})")},
      {"composio_connect", discord, "POST", connect_path, reply(200, "[]"),
       ok_envelope(R"({"url":null,"connection_id":null})")},
      {"composio_connect", discord, "POST", connect_path, reply(409, "already"),
       error_envelope("Connect failed (409 Conflict): already")},
      {"composio_disconnect", discord, "POST", app_off_path, reply(200, "not json"),
       ok_envelope(R"({"disconnected":true})")},
      {"composio_disconnect", discord, "POST", app_off_path, reply(404, "unknown app"),
       error_envelope("Disconnect failed (404 Not Found): unknown app")},
  };
  for (const auto& c : cases) {
    // The reply is set just before the call for the path the case names, so each case is answered
    // by its own reply.
    fake.reply(c.method, c.path, c.reply);
    const std::string answer = call(c.command, c.payload);
    // The ellipsis is one character but more than one byte, so its byte size is what gets cut from
    // the expected text.
    const std::string_view ellipsis = "…";
    // Prefix case: for example, the unparsable text loses its ellipsis and the answer only has to
    // begin with the rest.
    if (c.envelope.ends_with(ellipsis)) {
      const std::string start = c.envelope.substr(0, c.envelope.size() - ellipsis.size());
      EXPECT_EQ(answer.rfind(start, 0), 0u) << c.command << " " << c.reply.body << ": " << answer;
    } else {
      EXPECT_EQ(answer, c.envelope) << c.command << " " << c.reply.body;
    }
  }
}

// With info logging captured, each command is called once, then a failing connect. The expected
// lines show that check_status, disconnect and list_apps log nothing, while the other five write a
// tagged start line.
TEST_F(Connections, OnlyTheCommandsThatSayWhatTheyStartWriteALine) {
  test::LogCapture log("info");
  const json::Ordered gmail = keys(with("service", "gmail"));
  const std::vector<std::pair<const char*, json::Ordered>> calls = {
      {"integration_start_auth", gmail},
      {"integration_check_status", gmail},
      {"integration_disconnect", gmail},
      {"whatsapp_start_qr", keys()},
      {"whatsapp_pair_phone", keys(with("phone", "+1 555"))},
      {"composio_list_apps", keys()},
      {"composio_connect", keys(with("app", "LINEAR"))},
      {"composio_disconnect", keys(with("app", "LINEAR"))},
  };
  // Results are ignored here; only the log lines are checked.
  for (const auto& [name, payload] : calls) call(name, payload);
  // Failures are not logged, and the start line comes before the request.
  fake.reply("POST", "/api/integrations/composio/connect", ApiReply::json(500, "x"));
  // The failing connect still adds its start line, the last one expected, because it is written
  // before the request is sent. The error itself adds no line.
  EXPECT_EQ(call("composio_connect", keys(with("app", "TRELLO"))),
            error_envelope("Connect failed (500 Internal Server Error): x"));
  EXPECT_EQ(
      log.messages(),
      (Lines{"[OAuth] integration_start_auth called: service=gmail, gateway=" + fake.url() + "/",
             "[WhatsApp] whatsapp_start_qr called",
             "[WhatsApp] whatsapp_pair_phone called: phone=+1 555",
             "[Composio] composio_connect called: app=LINEAR",
             "[Composio] composio_disconnect called: app=LINEAR",
             "[Composio] composio_connect called: app=TRELLO"}));
  // A payload without its token never reaches the body.
  const std::size_t sent = fake.requests().size();
  // Without a token the dispatcher fails on the argument and names the missing key. The log count
  // staying at 6 and the unchanged request count show the command never started.
  EXPECT_EQ(call("integration_start_auth",
                 json::Ordered{{"service", "gmail"}, {"gatewayUrl", fake.url()}}),
            error_envelope("invalid args `token` for command `integration_start_auth`: missing "
                           "required key token"));
  EXPECT_EQ(log.messages().size(), 6u);
  EXPECT_EQ(fake.requests().size(), sent);
}

// Every address that differs from the gateway in effect by host name, scheme, port or host, lacks
// a scheme, is empty, or adds a path, query, fragment, backslashes or user info is refused with
// one message that quotes it. Every command does this, and nothing reaches the fake.
TEST_F(Connections, TheTokenGoesOnlyToTheGatewayInEffect) {
  // The fake's own port, so only the named part of each address differs from the gateway.
  const std::string port = std::to_string(fake.port());
  const std::vector<std::string> elsewhere = {
      "http://localhost:" + port,                                 // same server, other host name
      "https://127.0.0.1:" + port,                                // other scheme
      "http://127.0.0.1:" + std::to_string(test::closed_port()),  // other port
      "http://127.0.0.1:" + port + ".evil.example",               // other host
      "http://evil.example/?http://127.0.0.1:" + port,
      "127.0.0.1:" + port,
      "",
      // The gateway's own origin with more after it, which would be joined
      // into the request's address.
      "http://127.0.0.1:" + port + "/../../admin",
      "http://127.0.0.1:" + port + "/admin",
      "http://127.0.0.1:" + port + "/?x=1",
      "http://127.0.0.1:" + port + "?",
      "http://127.0.0.1:" + port + "#part",
      "http://127.0.0.1:" + port + "/\\..\\admin",
      "http://user:pw@127.0.0.1:" + port + "/",
  };
  const auto commands = every_command();
  // Each of the fourteen addresses is tried with every command, and each must be refused before
  // any request.
  for (const auto& url : elsewhere) {
    // The structured binding copies each pair, so writing gatewayUrl and token changes only this
    // copy and not the shared command list.
    for (auto [name, payload] : commands) {
      payload["gatewayUrl"] = url;
      payload["token"] = "secret";
      EXPECT_EQ(call(name, payload), error_envelope("HTTP request failed: the address \"" + url +
                                                    "\" is not the gateway address in effect"))
          << name << " " << url;
    }
  }
  // No refused address reached the fake, so the check comes before the request is sent.
  EXPECT_TRUE(fake.requests().empty());
  // The same origin written otherwise is the gateway.
  json::Ordered same = keys();
  // An upper-case scheme and two final slashes still match, because the comparison is made on the
  // normalized origin and not on the raw text.
  same["gatewayUrl"] = "HTTP://127.0.0.1:" + port + "//";
  EXPECT_EQ(call("composio_list_apps", same).rfind(R"({"ok":true,)", 0), 0u);
  EXPECT_EQ(fake.requests().size(), 1u);
  // A page cannot fill its own messages with an address of any length.
  json::Ordered longer = keys();
  // The address is the fake's, a slash and 5000 letters, L + 5001 bytes for an address of length
  // L. The message keeps its first 300 bytes (L, the slash and 300 − L − 1 letters), then "... ("
  // plus the full length and " bytes)".
  longer["gatewayUrl"] = fake.url() + "/" + std::string(5000, 'a');
  EXPECT_EQ(call("composio_list_apps", longer),
            error_envelope("HTTP request failed: the address \"" + fake.url() + "/" +
                           std::string(300 - fake.url().size() - 1, 'a') + "... (" +
                           std::to_string(fake.url().size() + 5001) +
                           " bytes)\" is not the gateway address in effect"));
}

// A gateway behind a path prefix: the pages name the address in effect, and
// the calls go under its prefix; another path on the same server is still
// not the gateway.
TEST_F(Connections, AGatewayAddressWithAPathIsTheGatewayInEffect) {
  // This override replaces the fixture's setting for the test, so the gateway in effect now has
  // the path /prefix.
  test::ScopedEnv prefixed("QUORL_GATEWAY_URL", fake.url() + "/prefix");
  // With and without a final slash, the prefix must be accepted, and the request path must start
  // with /prefix/api/.
  for (const std::string& url : {fake.url() + "/prefix", fake.url() + "/prefix/"}) {
    json::Ordered payload = keys();
    payload["gatewayUrl"] = url;
    const std::size_t before = fake.requests().size();
    const std::string answer = call("composio_list_apps", payload);
    // No reply is set for the prefixed path, so the test does not check success. It checks only
    // that the address was not refused and that a request was sent.
    EXPECT_EQ(answer.find("is not the gateway address in effect"), std::string::npos) << answer;
    ASSERT_EQ(fake.requests().size(), before + 1) << url;
    EXPECT_EQ(fake.requests().back().path.rfind("/prefix/api/", 0), 0u)
        << fake.requests().back().path;
  }
  // "/prefixx" starts with the same letters but is another segment, and "/prefix/../admin" leaves
  // the prefix once its dot segment is resolved, so both are refused like "/other".
  for (const std::string& url :
       {fake.url() + "/other", fake.url() + "/prefix/../admin", fake.url() + "/prefixx"}) {
    json::Ordered payload = keys();
    payload["gatewayUrl"] = url;
    EXPECT_EQ(call("composio_list_apps", payload),
              error_envelope("HTTP request failed: the address \"" + url +
                             "\" is not the gateway address in effect"))
        << url;
  }
}

// A proxy on 127.0.0.1 that keeps the bytes of every request it is sent and
// answers none: what a network between Quorl and the gateway would see.
class RecordingProxy {
 public:
  // The thread takes one connection at a time, keeps what arrives up to the end of the headers,
  // then closes without an answer. A client going through it therefore fails its call and leaves
  // only the bytes it sent first.
  RecordingProxy() : listener_(test::listen_loopback()) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // Once the destructor shuts down the listener, accept4 fails and the thread ends. The stop
        // token is only checked between connections.
        const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string seen;
        char buffer[4096];
        // Reading stops at the blank line ending the headers; a client waiting for the proxy's
        // answer sends nothing more.
        while (seen.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(fd, buffer, sizeof buffer);
          // Zero or a negative count means the client closed or the read failed; what was read so
          // far is still kept.
          if (n <= 0) break;
          seen.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        // The lock is needed because seen() reads the text from the test's thread while this
        // thread appends.
        std::lock_guard lock(mutex_);
        seen_ += seen;
      }
    });
  }
  // The order matters. Requesting the stop, then shutting down the listener, wakes a blocked
  // accept4 so the join can return. The descriptor is closed only after the join, so the thread
  // never uses it once closed.
  ~RecordingProxy() {
    thread_.request_stop();
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
    ::close(listener_.fd);
  }
  // The listener's port on loopback, used as the value of the proxy variables.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }
  std::string seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  test::LoopbackListener listener_;
  mutable std::mutex mutex_;
  std::string seen_;
  // Declared last so the thread starts only after the listener and mutex it uses are built.
  std::jthread thread_;
};

// With a gateway address of plain http to another machine, the token still
// goes only inside TLS: the network sees a tunnel to port 443 opened, never
// the request.
TEST_F(Connections, TheTokenNeverCrossesTheNetworkInClearText) {
  RecordingProxy proxy;
  const std::string remote = "http://gateway.example/";
  // The gateway in effect is a plain-http address on another host, so requests to it must leave
  // this machine through the proxy.
  test::ScopedEnv setting("QUORL_GATEWAY_URL", remote);
  // Both proxy variables point at the recorder, and both no_proxy spellings are unset, so every
  // request to another host goes through the recorder.
  test::ScopedEnv http_proxy("http_proxy", proxy.url());
  test::ScopedEnv https_proxy("https_proxy", proxy.url());
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  // The list is the eight connection commands plus agent_api_call with a GET of /api/agents, so
  // the agent path is checked as well.
  auto commands = every_command();
  json::Ordered api = with("method", "GET");
  api["path"] = "/api/agents";
  commands.emplace_back("agent_api_call", api);
  for (auto [name, payload] : commands) {
    payload["gatewayUrl"] = remote;
    payload["token"] = "secret-token";
    // Every call fails, because the proxy never answers.
    EXPECT_EQ(call(name, payload).rfind(R"({"ok":false,"error":"HTTP request failed: )", 0), 0u)
        << name;
  }
  const std::string seen = proxy.seen();
  // The recorder must show a tunnel to gateway.example on port 443. The plain-http address was
  // therefore sent inside TLS, and neither the token nor any /api/ path appears in the clear.
  EXPECT_NE(seen.find("CONNECT gateway.example:443 "), std::string::npos) << seen;
  EXPECT_EQ(seen.find("secret-token"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("/api/"), std::string::npos) << seen;
  EXPECT_TRUE(fake.requests().empty());
}

// What a service says outside 2xx reaches the page cut to its start and
// its length, and an answer longer than a call takes fails it.
TEST_F(Connections, LongRefusalsAreCutAndEndlessAnswersFail) {
  // 200 * 1024 = 204800 bytes, so the error keeps 300 of them followed by "... (204800 bytes)".
  const std::string reason(200 * 1024, 'r');
  fake.reply("POST", "/api/integrations/gmail/auth", ApiReply::text(401, reason));
  EXPECT_EQ(call("integration_start_auth", keys(with("service", "gmail"))),
            error_envelope("Auth failed (401 Unauthorized): " + std::string(300, 'r') + "... (" +
                           std::to_string(reason.size()) + " bytes)"));
  // A 200 reply that begins a JSON list and, with endless set, is meant to keep sending body.
  ApiReply endless = ApiReply::json(200, R"({"apps":[)");
  endless.endless = true;
  fake.reply("GET", "/api/integrations/composio/apps", endless);
  // 64 * 1024 = 65536, the number the error text names.
  services::Limits limits;
  limits.reply_bytes = 64 * 1024;
  // Called directly instead of through the dispatcher, so the test's limits apply; block_on waits
  // for the result.
  auto apps = test::block_on(integrations::composio_list_apps(fake.url(), "t", limits));
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error(),
            "Failed to parse response: the reply is longer than the 65536 bytes this request "
            "takes");
}

// A token is sent as it came, but one that would end its header and start
// another is refused before anything goes out.
TEST_F(Connections, ATokenThatWouldAddAHeaderIsRefused) {
  const auto commands = every_command();
  const std::string refused =
      "HTTP request failed: the value of the header Authorization holds a line break or a NUL "
      "byte";
  // The last token gives its length of 6 explicitly, because a string built from a literal alone
  // would stop at the NUL. Each token holds one of CRLF, LF, CR or NUL.
  for (const std::string& token : {std::string("t\r\nX-Injected: yes"), std::string("t\nX: y"),
                                   std::string("t\rX: y"), std::string("t\0X: y", 6)}) {
    for (const auto& [name, more] : commands) {
      // The token is keys()'s second argument, so every command gets the same refused header
      // value.
      EXPECT_EQ(call(name, keys(more, token)), error_envelope(refused)) << name;
    }
  }
  // Every refusal happened before sending, so the fake saw nothing.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Connections, AServiceNameStaysOnePathSegment) {
  // A slash, question mark, hash and space are percent-encoded, so the name stays one path
  // segment. The status command reports connected false for this unconfigured path.
  EXPECT_EQ(call("integration_check_status", keys(with("service", "a/b?c#d e"))),
            ok_envelope(R"({"connected":false})"));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/api/integrations/a%2Fb%3Fc%23d%20e/status");
  // "." and ".." would be removed as dot segments from the path, so all three service commands
  // refuse them. The request count staying at 1 shows nothing was sent.
  for (const char* dots : {".", ".."}) {
    for (const char* command :
         {"integration_start_auth", "integration_check_status", "integration_disconnect"}) {
      EXPECT_EQ(call(command, keys(with("service", dots))),
                error_envelope(std::string("Invalid service name: \"") + dots + "\""))
          << command;
    }
  }
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(Connections, NoReplyIsARequestFailure) {
  // A closed port on loopback, set as both the gateway in effect and the payload's address, so the
  // address check passes and the failure comes from connecting.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::closed_port());
  test::ScopedEnv refusing("QUORL_GATEWAY_URL", nowhere);
  json::Ordered payload = with("service", "gmail");
  payload["gatewayUrl"] = nowhere;
  payload["token"] = "t";
  const std::string answer = call("integration_start_auth", payload);
  // The error carries the transport's own connection message after the fixed prefix.
  EXPECT_EQ(answer.rfind(R"({"ok":false,"error":"HTTP request failed: Couldn't connect)", 0), 0u)
      << answer;
}

// The time limits: 15 s for connections and apps, 35 s for WhatsApp,
// bounding the body as well as the reply. Shortened here through the
// commands' limits.
TEST_F(Connections, TheTimeLimitsBoundTheReplyAndItsBody) {
  // The command limits are set here; the comment above gives their normal values.
  services::Limits limits;
  // Long enough for a loaded machine to bring the headers of the replies
  // that are cut in their body.
  limits.connection = 1s;
  // Short enough that the silent QR reply times out quickly in this test.
  limits.whatsapp = 500ms;
  // A reply that never sends its headers, so the failure is reported as a failed request.
  ApiReply silent;
  silent.stall_before_headers = true;
  ApiReply cut = ApiReply::json(200, R"({"url":"https://a/x"})");
  // This reply sends its headers, then stalls in its body, so the timeout is reported as a failed
  // parse rather than a failed request.
  cut.stall_after = 4;
  // A refusal that stalls in its body. The expected error keeps the status but has an empty
  // reason, so the cut body does not turn the refusal into a timeout failure.
  ApiReply cut_refusal = ApiReply::json(500, "the reason");
  cut_refusal.stall_after = 3;
  // A reply delayed by 100 ms, then paused for 100 ms at offset 5 of its body.
  ApiReply late = ApiReply::json(200, R"({"event":"code","code":"C"})");
  late.delay = 100ms;
  late.pause_in_body = {{5, 100ms}};
  fake.reply("POST", "/api/integrations/silent/auth", silent);
  fake.reply("POST", "/api/integrations/cut/auth", cut);
  fake.reply("POST", "/api/integrations/refused/auth", cut_refusal);
  fake.reply("POST", "/api/integrations/whatsapp/qr", silent);
  fake.reply("POST", "/api/integrations/whatsapp/pair-phone", late);
  const std::string base = fake.url();
  // Returns "ok" on success and the error text otherwise, so one comparison checks each start_auth
  // case.
  const auto start = [&](const char* service) {
    auto r = test::block_on(integrations::integration_start_auth(service, base, "t", limits));
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(start("silent").rfind("HTTP request failed: Timeout was reached", 0), 0u);
  EXPECT_EQ(start("cut").rfind("Failed to parse response: Timeout was reached", 0), 0u);
  EXPECT_EQ(start("refused"), "Auth failed (500 Internal Server Error): ");
  // The QR path uses the WhatsApp limit of 500 ms against the silent reply.
  auto qr = test::block_on(integrations::whatsapp_start_qr(base, "t", limits));
  ASSERT_FALSE(qr);
  EXPECT_EQ(qr.error().rfind("HTTP request failed: Timeout was reached", 0), 0u) << qr.error();
  // Raised so the late reply's delay and pause together stay far below the limit, and the code "C"
  // must come through.
  limits.whatsapp = 30s;
  auto pair = test::block_on(integrations::whatsapp_pair_phone("1", base, "t", limits));
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->code, "C");
}

}  // namespace
