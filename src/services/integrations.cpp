/*
 * Calls the gateway's integration endpoints for services, WhatsApp linking and Composio apps, and
 * turns the replies into values the pages get as JSON. Each public call builds a Call with its
 * method, path, optional JSON body, time limit and error prefix, then goes through send, which
 * checks the gateway address, attaches the bearer token and, when a prefix is set, turns a status
 * outside 2xx into an error. Replies are parsed by read_json, and their members are taken only
 * when they have the expected JSON type, so a missing or mistyped member becomes null, false or an
 * empty list rather than an error.
 */
#include "services/integrations.hpp"

#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/http.hpp"

// g++ 12 pairs the coroutine frames' own operator delete with a global
// operator new in some of the coroutines below, which they never use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorl::integrations {
namespace {

constexpr const char* kTarget = "quorl::integrations";

// Built as an aggregate in field order: method, path, body, timeout, failure prefix, body cap.
struct Call {
  const char* method = "GET";
  std::string path;  // appended to the base address
  std::optional<std::string> json_body;
  // Zero by default; each caller sets a limit from Limits.
  std::chrono::milliseconds timeout{0};
  // The start of the error text for a status outside 200 to 299 ("Auth
  // failed" gives "Auth failed (404 Not Found): {body}"); none leaves the
  // status to the caller.
  std::optional<std::string_view> failure;
  // The reply body cap handed to the HTTP client; each caller passes reply_bytes.
  std::size_t max_body = 0;
};

// The common procedure: the address checked and joined, the bearer token,
// the status test. A reply whose body broke off is kept; the callers that
// read the body report that.
// Callers pass a named Call: see "g++ 12 and coroutines" in
// docs/architecture.md.
asio::awaitable<Result<http::Reply>> send(std::string gateway_url, std::string token, Call call) {
  // The address is checked before the token is attached, so a refused address never receives it.
  if (auto gateway = services::check_gateway(gateway_url); !gateway) {
    co_return fail("HTTP request failed: {}", gateway.error());
  }
  http::Request request;
  request.method = call.method;
  request.url = http::join(gateway_url, call.path);
  request.headers = {{"Authorization", "Bearer " + token}};
  // Content-Type is set only when there is a body; otherwise the request carries the Authorization
  // header alone.
  if (call.json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(call.json_body);
  }
  request.timeout = call.timeout;
  request.max_body = call.max_body;
  auto reply = co_await http::fetch_reply(std::move(request));
  // No reply at all becomes the no_reply text, e.g. "HTTP request failed: ..." for a network
  // error.
  if (!reply) co_return fail(services::no_reply(reply.error()));
  // Without a failure prefix a refusal comes back as a reply, which integration_check_status
  // relies on. With one, the body appears only when it was read whole; otherwise the text ends
  // after the colon.
  if (call.failure && !reply->response.ok()) {
    std::string body;
    if (!reply->body_error) body = text::outside(http::body_text(reply->response));
    co_return fail("{} ({}): {}", *call.failure, http::status_text(reply->response.status), body);
  }
  co_return std::move(*reply);
}

// The body as one JSON value of any kind; duplicate members are taken as
// the service wrote them (the last one counts).
Result<json::Json> read_json(const http::Reply& reply) {
  // A body that broke off cannot be parsed, so it fails here with the read error.
  if (reply.body_error) return fail("Failed to parse response: {}", *reply.body_error);
  try {
    // Any JSON kind is accepted here, arrays and bare strings included; the readers below decide
    // what counts.
    return json::Json::parse(http::body_text(reply.response));
  } catch (const json::Json::exception& e) {
    return fail("Failed to parse response: {}", e.what());
  }
}

// A member counts only with the right JSON type; a reply that is no object
// has no members.
std::optional<std::string> text_member(const json::Json& reply, std::string_view name) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find(name);
  // A member of the wrong type counts as absent: "url": 5 gives no url.
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true counts; the string "true" or the number 1 give false, and so does a missing
// member.
bool is_true(const json::Json& reply, std::string_view name) {
  if (!reply.is_object()) return false;
  const auto it = reply.find(name);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// The service name becomes one percent-encoded segment, and "." or ".." is refused, so service
// "gmail" with "auth" gives "/api/integrations/gmail/auth".
Result<std::string> service_path(std::string_view service, std::string_view what) {
  auto segment = services::path_segment(service, "service name");
  if (!segment) return segment;
  return fmt::format("/api/integrations/{}/{}", *segment, what);
}

// Built as JSON and dumped, so quotes or backslashes in the app name are escaped inside {"app":
// ...}.
std::string app_body(const std::string& app) {
  json::Ordered body = json::Ordered::object();
  body["app"] = app;
  return json::dump(body);
}

// Every entry reads as an app, or the list is empty.
std::vector<ComposioApp> read_apps(const json::Json& reply) {
  // A reply with no "apps" array gives an empty list, not an error.
  if (!reply.is_object()) return {};
  const auto list = reply.find("apps");
  if (list == reply.end() || !list->is_array()) return {};
  std::vector<ComposioApp> apps;
  for (const auto& entry : *list) {
    auto record = json::Record::open(entry, "ComposioApp", {"name", "connected"});
    // Any one entry that cannot be opened, or lacks a text name or a flag connected, empties the
    // whole list, so the pages never see a partial one.
    if (!record) return {};
    auto name = record->text("name");
    auto connected = record->flag("connected");
    if (!name || !connected) return {};
    apps.push_back({std::move(*name), *connected});
  }
  return apps;
}

// Absent values become JSON null, so each to_json object always has all its keys.
json::Ordered text_or_null(const std::optional<std::string>& value) {
  return value ? json::Ordered(*value) : json::Ordered();
}

}  // namespace

json::Ordered to_json(const AuthStart& value) {
  json::Ordered j = json::Ordered::object();
  j["url"] = text_or_null(value.url);
  return j;
}

json::Ordered to_json(const ConnectionStatus& value) {
  json::Ordered j = json::Ordered::object();
  j["connected"] = value.connected;
  return j;
}

json::Ordered to_json(const Disconnected&) {
  json::Ordered j = json::Ordered::object();
  // Always true: a Disconnected value exists only after a successful call.
  j["disconnected"] = true;
  return j;
}

json::Ordered to_json(const WhatsAppQRResponse& value) {
  json::Ordered j = json::Ordered::object();
  j["event"] = value.event;
  j["qr_image"] = text_or_null(value.qr_image);
  j["error"] = text_or_null(value.error);
  return j;
}

json::Ordered to_json(const WhatsAppPairResponse& value) {
  json::Ordered j = json::Ordered::object();
  j["event"] = value.event;
  j["code"] = text_or_null(value.code);
  j["error"] = text_or_null(value.error);
  return j;
}

json::Ordered to_json(const ComposioApp& value) {
  json::Ordered j = json::Ordered::object();
  j["name"] = value.name;
  j["connected"] = value.connected;
  return j;
}

json::Ordered to_json(const ComposioAppsResponse& value) {
  json::Ordered apps = json::Ordered::array();
  for (const auto& app : value.apps) apps.push_back(to_json(app));
  json::Ordered j = json::Ordered::object();
  j["apps"] = std::move(apps);
  return j;
}

json::Ordered to_json(const ComposioConnectResponse& value) {
  json::Ordered j = json::Ordered::object();
  j["url"] = text_or_null(value.url);
  j["connection_id"] = text_or_null(value.connection_id);
  return j;
}

asio::awaitable<Result<AuthStart>> integration_start_auth(std::string service,
                                                          std::string gateway_url,
                                                          std::string token, Limits limits) {
  QLOG_INFO(kTarget, "[OAuth] integration_start_auth called: service={}, gateway={}",
            log::outside(service), log::outside(gateway_url));
  auto path = service_path(service, "auth");
  if (!path) co_return fail(std::move(path.error()));
  Call call{"POST", std::move(*path), {}, limits.connection, "Auth failed", limits.reply_bytes};
  auto reply = co_await send(std::move(gateway_url), std::move(token), std::move(call));
  if (!reply) co_return fail(std::move(reply.error()));
  auto body = read_json(*reply);
  if (!body) co_return fail(std::move(body.error()));
  // A reply without a text "url" still succeeds, with url null.
  co_return AuthStart{text_member(*body, "url")};
}

asio::awaitable<Result<ConnectionStatus>> integration_check_status(std::string service,
                                                                   std::string gateway_url,
                                                                   std::string token,
                                                                   Limits limits) {
  auto path = service_path(service, "status");
  if (!path) co_return fail(std::move(path.error()));
  // No failure prefix: a refusal becomes "not connected" below instead of an error.
  Call call{"GET", std::move(*path), {}, limits.connection, std::nullopt, limits.reply_bytes};
  auto reply = co_await send(std::move(gateway_url), std::move(token), std::move(call));
  if (!reply) co_return fail(std::move(reply.error()));
  // Any status outside 2xx answers connected false without reading the body.
  if (!reply->response.ok()) co_return ConnectionStatus{false};
  auto body = read_json(*reply);
  if (!body) co_return fail(std::move(body.error()));
  // Connected only when the reply holds "connected": true.
  co_return ConnectionStatus{is_true(*body, "connected")};
}

asio::awaitable<Result<Disconnected>> integration_disconnect(std::string service,
                                                             std::string gateway_url,
                                                             std::string token, Limits limits) {
  auto path = service_path(service, "disconnect");
  if (!path) co_return fail(std::move(path.error()));
  Call call{
      "POST", std::move(*path), {}, limits.connection, "Disconnect failed", limits.reply_bytes};
  auto reply = co_await send(std::move(gateway_url), std::move(token), std::move(call));
  if (!reply) co_return fail(std::move(reply.error()));
  // The reply body is not read; any 2xx reply counts as disconnected.
  co_return Disconnected{};
}

asio::awaitable<Result<WhatsAppQRResponse>> whatsapp_start_qr(std::string gateway_url,
                                                              std::string token, Limits limits) {
  QLOG_INFO(kTarget, "[WhatsApp] whatsapp_start_qr called");
  // Uses the longer whatsapp limit (35 s by default) rather than the connection limit.
  Call call{"POST",
            "/api/integrations/whatsapp/qr",
            {},
            limits.whatsapp,
            "QR request failed",
            limits.reply_bytes};
  auto reply = co_await send(std::move(gateway_url), std::move(token), std::move(call));
  if (!reply) co_return fail(std::move(reply.error()));
  auto body = read_json(*reply);
  if (!body) co_return fail(std::move(body.error()));
  // A missing or non-text "event" becomes "unknown"; qr_image and error stay null when absent.
  co_return WhatsAppQRResponse{text_member(*body, "event").value_or("unknown"),
                               text_member(*body, "qr_image"), text_member(*body, "error")};
}

asio::awaitable<Result<WhatsAppPairResponse>> whatsapp_pair_phone(std::string phone,
                                                                  std::string gateway_url,
                                                                  std::string token,
                                                                  Limits limits) {
  QLOG_INFO(kTarget, "[WhatsApp] whatsapp_pair_phone called: phone={}", log::outside(phone));
  // The phone number is percent-encoded into the query, so characters such as "+" or "&" cannot
  // change it.
  Call call{"POST",
            "/api/integrations/whatsapp/pair-phone?phone=" + http::percent_encode(phone),
            {},
            limits.whatsapp,
            "Pair phone failed",
            limits.reply_bytes};
  auto reply = co_await send(std::move(gateway_url), std::move(token), std::move(call));
  if (!reply) co_return fail(std::move(reply.error()));
  auto body = read_json(*reply);
  if (!body) co_return fail(std::move(body.error()));
  // As with the QR reply, "event" falls back to "unknown" and the other members may be null.
  co_return WhatsAppPairResponse{text_member(*body, "event").value_or("unknown"),
                                 text_member(*body, "code"), text_member(*body, "error")};
}

asio::awaitable<Result<ComposioAppsResponse>> composio_list_apps(std::string gateway_url,
                                                                 std::string token, Limits limits) {
  Call call{"GET",
            "/api/integrations/composio/apps",
            {},
            limits.connection,
            "List apps failed",
            limits.reply_bytes};
  auto reply = co_await send(std::move(gateway_url), std::move(token), std::move(call));
  if (!reply) co_return fail(std::move(reply.error()));
  auto body = read_json(*reply);
  if (!body) co_return fail(std::move(body.error()));
  // A malformed app list still succeeds, with no apps.
  co_return ComposioAppsResponse{read_apps(*body)};
}

asio::awaitable<Result<ComposioConnectResponse>> composio_connect(std::string app,
                                                                  std::string gateway_url,
                                                                  std::string token,
                                                                  Limits limits) {
  QLOG_INFO(kTarget, "[Composio] composio_connect called: app={}", log::outside(app));
  // The app name goes in a JSON body, unlike the service name, which goes in the path.
  Call call{"POST",           "/api/integrations/composio/connect",
            app_body(app),    limits.connection,
            "Connect failed", limits.reply_bytes};
  auto reply = co_await send(std::move(gateway_url), std::move(token), std::move(call));
  if (!reply) co_return fail(std::move(reply.error()));
  auto body = read_json(*reply);
  if (!body) co_return fail(std::move(body.error()));
  // Either member may be null when the reply lacks it as text.
  co_return ComposioConnectResponse{text_member(*body, "url"), text_member(*body, "connection_id")};
}

asio::awaitable<Result<Disconnected>> composio_disconnect(std::string app, std::string gateway_url,
                                                          std::string token, Limits limits) {
  QLOG_INFO(kTarget, "[Composio] composio_disconnect called: app={}", log::outside(app));
  Call call{"POST",
            "/api/integrations/composio/disconnect",
            app_body(app),
            limits.connection,
            "Disconnect failed",
            limits.reply_bytes};
  auto reply = co_await send(std::move(gateway_url), std::move(token), std::move(call));
  if (!reply) co_return fail(std::move(reply.error()));
  // As with integration_disconnect, only the status is checked and the body is ignored.
  co_return Disconnected{};
}

}  // namespace quorl::integrations
