#pragma once
// The built-in application configuration the shell is built from: identity,
// windows, page grants and update source from config/quorl.json, the web
// files of ui/, the default window icon and the shell's page scripts, all
// embedded at build time. Nothing is read from disk or the environment.
#include <string_view>

#include "shell/context.hpp"

namespace quorl::app {

using AppContext = shell::AppContext;

// Builds the context; throws on a configuration that does not read (the
// start-up then ends with exit code 101).
AppContext build_app_context();

// The same from a given configuration text (tests).
AppContext build_app_context_from(std::string_view config_json);

// The embedded configuration text.
std::string_view builtin_config();

// The pages' content policy with one more origin they may connect to (the
// analytics client's ingestion); unchanged for an empty origin.
std::string policy_reaching(std::string policy, std::string_view origin);

}  // namespace quorl::app
