#pragma once
// Settings that come from the environment with a built-in default.
#include <array>
#include <string>
#include <string_view>

#include "core/env.hpp"
#include "quorl/build_config.hpp"

namespace quorl::settings {

// The settings a ".env" file may give: the program's own, as the README's
// table lists them. Nothing else in such a file reaches the environment,
// so that a file in some folder above the working one cannot load a GTK
// module, preload a library or reroute the program's children.
inline constexpr std::array<std::string_view, 15> kFileSettings = {
    "QUORL_GATEWAY_URL",
    "FIREBASE_API_KEY",
    "GOOGLE_CLIENT_ID",
    "GOOGLE_CLIENT_SECRET",
    "QUORL_IDENTITY_URL",
    "QUORL_TOKEN_URL",
    "QUORL_GOOGLE_AUTH_URL",
    "QUORL_GOOGLE_TOKEN_URL",
    "QUORL_UPDATE_URL",
    "QUORL_WEATHER_GEOCODING_URL",
    "QUORL_WEATHER_FORECAST_URL",
    "QUORL_HOTKEY_MODE",
    "QUORL_LOG",
    "QUORL_LOG_STYLE",
    "SSL_CERT_FILE",
};

// QUORL_GATEWAY_URL, or the built-in gateway base address; read anew on
// every call.
inline std::string gateway_url() {
  return env::get("QUORL_GATEWAY_URL").value_or(build::kDefaultGatewayUrl);
}

// A variable's value, or the given default when it is unset (an empty value
// counts as set).
inline std::string env_or(const char* name, const char* fallback) {
  return env::get(name).value_or(fallback);
}

}  // namespace quorl::settings
