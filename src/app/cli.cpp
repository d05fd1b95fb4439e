/*
 * Maps the arguments after the program name to one of four requests and supplies the version and
 * help texts that main prints for two of them. At most one argument is accepted; it must match a
 * known spelling exactly, and anything else gets an error whose wording depends on whether it
 * starts with a dash.
 */
#include "app/cli.hpp"

#include <fmt/format.h>

#include "quorl/build_config.hpp"

namespace quorl::app {

Result<Request> parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return Request::Run;
  // The count is checked before any content, so {"--quit", "--help"} is refused with "one option
  // at most, not 2".
  if (args.size() > 1) return fail("one option at most, not {}", args.size());
  const std::string& arg = args.front();
  if (arg == "--quit") return Request::Quit;
  if (arg == "--version" || arg == "-V") return Request::Version;
  if (arg == "--help" || arg == "-h") return Request::Help;
  // "-x", and even a lone "-", is reported as an unknown option; "foo" is reported as an
  // unexpected argument.
  if (arg.starts_with("-")) return fail("unknown option '{}'", arg);
  return fail("unexpected argument '{}'", arg);
}

// Ends with a newline so the caller can print it as it is.
std::string version_text() {
  return fmt::format("quorl {}\n", build::kVersion);
}

std::string usage_text() {
  return R"(Usage: quorl [--quit | --version | --help]

Quorl types what you say into the application you are in: hold a hotkey,
speak, release. Started without an option it runs in the background with a
tray icon, or shows the dashboard of the Quorl already running.

Options:
  --quit      end the running Quorl (as its tray's "Quit Quorl" does)
  --version   print the version and exit
  --help      print this help and exit

Settings, read from the environment or from a .env file in the working
directory or the nearest parent folder that has one (`man quorl` says more):
  QUORL_GATEWAY_URL            the speech gateway's and API service's address
  FIREBASE_API_KEY             the identity service's Web API key
  GOOGLE_CLIENT_ID             the Google sign-in client
  GOOGLE_CLIENT_SECRET         the Google sign-in client's secret
  QUORL_IDENTITY_URL           the identity service's account endpoint
  QUORL_TOKEN_URL              the identity service's token endpoint
  QUORL_GOOGLE_AUTH_URL        Google's authorization endpoint
  QUORL_GOOGLE_TOKEN_URL       Google's token endpoint
  QUORL_UPDATE_URL             where the update manifest latest.json lies
  QUORL_WEATHER_GEOCODING_URL  the weather tool's place-name service
  QUORL_WEATHER_FORECAST_URL   the weather tool's forecast service
  QUORL_HOTKEY_MODE            "portal": under Wayland, the portal's shortcuts only
  QUORL_LOG                    the log's levels, e.g. info or quorl::gateway=debug,info
  QUORL_LOG_STYLE              colour in the log: auto, always or never
  SSL_CERT_FILE                the CA certificates that HTTPS and the gateway trust

The log goes to standard error and to ~/Library/Logs/Quorl/quorl.log.
)";
}

}  // namespace quorl::app
