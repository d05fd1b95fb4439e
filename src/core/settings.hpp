#pragma once
// Settings that come from the environment with a built-in default.
#include <string>

#include "core/env.hpp"
#include "quorl/build_config.hpp"

namespace quorl::settings {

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
