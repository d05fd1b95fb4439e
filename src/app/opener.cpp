#include "app/opener.hpp"

#include <glib.h>

#include <optional>
#include <string_view>

#include "core/proc.hpp"
#include "core/text.hpp"
#include "http/origin.hpp"

namespace quorl::app {

namespace {

// A part of a mail link with its %-escapes undone; none when an escape is
// broken or stands for a NUL.
std::optional<std::string> unescaped(std::string_view part) {
  const std::string copy(part);
  char* raw = g_uri_unescape_string(copy.c_str(), nullptr);
  if (raw == nullptr) return std::nullopt;
  std::string text(raw);
  g_free(raw);
  return text;
}

bool breaks_lines(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// A mail link only starts a message to write: mail programs also take
// headers of their own from it (attach= and attachment= add a local file to
// the message, others set where replies go or pass the program options), so
// a link may set the recipients, the subject and the body and nothing else,
// and no header value may hold a line break that would start another one.
Status mail_link_allowed(std::string_view url) {
  std::string_view rest = url.substr(url.find(':') + 1);
  const auto question = rest.find('?');
  const auto to = unescaped(rest.substr(0, question));
  if (!to || breaks_lines(*to)) return fail("the mail address is not valid");
  if (question == std::string_view::npos) return {};
  rest.remove_prefix(question + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view field = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (field.empty()) continue;
    const auto equals = field.find('=');
    const auto name = unescaped(field.substr(0, equals));
    const auto value =
        unescaped(equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1));
    if (!name || !value) return fail("the mail link is not valid");
    const std::string header = text::ascii_lower(*name);
    if (header != "to" && header != "cc" && header != "bcc" && header != "subject" &&
        header != "body") {
      return fail("a mail link may set only to, cc, bcc, subject and body, not {}",
                  header.empty() ? "an unnamed field" : header);
    }
    if (header != "body" && breaks_lines(*value)) {
      return fail("the {} of the mail link holds a line break", header);
    }
  }
  return {};
}

// What keeps an address from the opener, without the command's prefix.
Status openable(const std::string& url) {
  auto allowed = http::check_scheme(url, {"http", "https", "mailto"}, http::SchemeCase::Any);
  if (!allowed) return allowed;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return fail("the address holds control characters");
  }
  if (text::ascii_lower(url.substr(0, url.find(':'))) == "mailto") return mail_link_allowed(url);
  return {};
}

Status with_prefix(Status status) {
  if (!status) return fail("Failed to open URL: {}", status.error());
  return status;
}

}  // namespace

Status launch_program(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
  const std::string& name = argv.front();
  proc::Options options;
  options.capture_stderr = true;
  options.timeout = wait;
  options.leave_running = true;
  auto outcome = proc::run(argv, options);
  if (!outcome) return fail("{} could not be started: {}", name, outcome.error());
  if (outcome->still_running) return {};
  if (!outcome->success()) {
    const auto err = text::trim_unicode_space(outcome->err);
    if (outcome->exit_code < 0) {
      return fail("{} was ended by signal {}", name, outcome->term_signal);
    }
    if (err.empty() || !text::is_valid_utf8(err)) {
      return fail("{} exited with status {}", name, outcome->exit_code);
    }
    return fail("{} exited with status {}: {}", name, outcome->exit_code, err);
  }
  return {};
}

Status launch_url(const std::string& url, std::chrono::milliseconds wait) {
  if (auto ok = openable(url); !ok) return ok;
  return launch_program({"xdg-open", url}, wait);
}

Status open_url(const std::string& url, std::chrono::milliseconds wait) {
  return with_prefix(launch_url(url, wait));
}

}  // namespace quorl::app
