/*
 * These declarations pair each request with a plain result struct, and a to_json overload turns
 * that struct into an ordered JSON object for the page. A caller awaits one of the free coroutines
 * and receives a Result that holds either the struct or an error. Optional fields show where the
 * reply may leave a value out. Nothing connects the calls, so they may run in any order.
 */
#pragma once
// The Connections page's calls to the product's API service: per-service
// connections, WhatsApp linking and connected apps. Each call makes one
// authenticated request on a client of its own and keeps nothing.
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/api.hpp"

namespace quorl::integrations {

// Answer of integration_start_auth. It may hold no url.
struct AuthStart {
  std::optional<std::string> url;
};
// Answer of integration_check_status. It defaults to not connected.
struct ConnectionStatus {
  bool connected = false;
};
// The answer of a disconnect that the service accepted.
struct Disconnected {};
// Answer of whatsapp_start_qr: an event word, and possibly a QR image or an error text.
struct WhatsAppQRResponse {
  std::string event;
  std::optional<std::string> qr_image;
  std::optional<std::string> error;
};
// Answer of whatsapp_pair_phone: an event word, and possibly a pairing code or an error text.
struct WhatsAppPairResponse {
  std::string event;
  std::optional<std::string> code;
  std::optional<std::string> error;
};
struct ComposioApp {
  std::string name;
  bool connected = false;
};
// Answer of composio_list_apps: one entry per app, each with its own connected flag.
struct ComposioAppsResponse {
  std::vector<ComposioApp> apps;
};
// Answer of composio_connect. Either field may be absent.
struct ComposioConnectResponse {
  std::optional<std::string> url;
  std::optional<std::string> connection_id;
};

// One overload per answer type, so generic code can serialise any of them by calling to_json.
json::Ordered to_json(const AuthStart& value);
json::Ordered to_json(const ConnectionStatus& value);
json::Ordered to_json(const Disconnected& value);
json::Ordered to_json(const WhatsAppQRResponse& value);
json::Ordered to_json(const WhatsAppPairResponse& value);
json::Ordered to_json(const ComposioApp& value);
json::Ordered to_json(const ComposioAppsResponse& value);
json::Ordered to_json(const ComposioConnectResponse& value);

using Limits = services::Limits;

// All the strings are taken by value. A coroutine keeps its parameters in its frame, so they stay
// alive across each suspension, where references could dangle. Limits defaults to a
// value-initialised services::Limits.
asio::awaitable<Result<AuthStart>> integration_start_auth(std::string service,
                                                          std::string gateway_url,
                                                          std::string token, Limits limits = {});
// A refusal by the service reads as not connected.
asio::awaitable<Result<ConnectionStatus>> integration_check_status(std::string service,
                                                                   std::string gateway_url,
                                                                   std::string token,
                                                                   Limits limits = {});
// Success carries an empty Disconnected, and any failure arrives as the Result's error.
asio::awaitable<Result<Disconnected>> integration_disconnect(std::string service,
                                                             std::string gateway_url,
                                                             std::string token, Limits limits = {});

asio::awaitable<Result<WhatsAppQRResponse>> whatsapp_start_qr(std::string gateway_url,
                                                              std::string token,
                                                              Limits limits = {});
// The phone text is passed on as given; nothing here checks its format.
asio::awaitable<Result<WhatsAppPairResponse>> whatsapp_pair_phone(std::string phone,
                                                                  std::string gateway_url,
                                                                  std::string token,
                                                                  Limits limits = {});

asio::awaitable<Result<ComposioAppsResponse>> composio_list_apps(std::string gateway_url,
                                                                 std::string token,
                                                                 Limits limits = {});
asio::awaitable<Result<ComposioConnectResponse>> composio_connect(std::string app,
                                                                  std::string gateway_url,
                                                                  std::string token,
                                                                  Limits limits = {});
// Same shape as integration_disconnect, but keyed by app name instead of service.
asio::awaitable<Result<Disconnected>> composio_disconnect(std::string app, std::string gateway_url,
                                                          std::string token, Limits limits = {});

}  // namespace quorl::integrations
