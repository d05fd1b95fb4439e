#include "auth/google_oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/c_ptr.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/http.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

// g++ 12 pairs the coroutine frames' own operator delete with a global
// operator new in some of the coroutines below, which they never use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorl::auth::google_oauth {
namespace {

// Log target for this flow's messages.
constexpr const char* kTarget = "quorl::auth::google_oauth";
// A request head larger than this is no browser's redirect.
constexpr std::size_t kHeadLimit = 8 * 1024;
// Connections served at once; a browser opens a few.
constexpr std::size_t kMaxConnections = 32;

// sodium's encoded length includes the terminating NUL, so the string is cut back to its C-string
// length. Example: 32 bytes give 43 URL-safe characters with no padding.
std::string base64url(const unsigned char* bytes, std::size_t size) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(size, kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, kVariant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// sodium_init may be called again after it succeeded, so each random draw can call this first.
void need_sodium() {
  // Without the system's random source no flow can be made safe.
  if (sodium_init() < 0) throw std::runtime_error("the system's random source is not available");
}

// 32 random bytes as 43 URL-safe characters; used both as the PKCE verifier and as the state that
// ties the redirect to this flow.
std::string random_text() {
  need_sodium();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return base64url(bytes, sizeof bytes);
}

std::string os_error(int error) {
  return std::system_category().message(error);
}

// Text compared in a time that does not tell how much of it matched.
bool same_secret(std::string_view a, std::string_view b) {
  // Lengths are compared openly; for equal lengths every byte is always visited, and the
  // differences are OR-ed together rather than stopping at the first.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Escapes the five characters that could open markup or end a quoted attribute, so any text can be
// placed inside the page.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The inner part is inserted as HTML, so callers escape any text they put into it.
std::string page(std::string_view inner) {
  return "<!DOCTYPE html><html><body style=\"font-family: -apple-system, sans-serif; display: "
         "flex; justify-content: center; align-items: center; height: 100vh; margin: 0; "
         "background: #f8f9fa; color: #1a1a2e;\"><div style=\"text-align: center;\">" +
         std::string(inner) + "</div></body></html>";
}

// Every reply declares its length and Connection: close, so a connection serves exactly one
// request and is then drained and closed.
std::string response(std::string_view status, std::string_view content_type,
                     std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, content_type, body.size(), body);
}

// What a stray request gets: the flow goes on waiting.
std::string stray_reply(std::string_view status, std::string_view message) {
  return response(status, "text/html; charset=utf-8",
                  page("<h2>Quorl sign-in</h2><p>" + html_escape(message) + "</p>"));
}

// Text that is not valid UTF-8 gives no words at all, which callers treat as a malformed request
// line. Runs of spaces give no empty words. Example: "GET /?code=x HTTP/1.1" gives three words.
std::vector<std::string> split_unicode_space(std::string_view text) {
  std::vector<std::string> words;
  const auto decoded = text::decode_utf8(text);
  if (!decoded) return words;
  std::u32string word;
  for (char32_t c : *decoded) {
    if (text::is_unicode_space(c)) {
      if (!word.empty()) words.push_back(text::encode_utf8(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(text::encode_utf8(word));
  return words;
}

// The search resumes after the inserted text, so a replacement that contains `from` is never
// scanned again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Only the value is percent-encoded; names here are fixed plain words.
std::string form_field(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + http::percent_encode(value);
}

}  // namespace

// S256 method: the challenge is the URL-safe base64 of the SHA-256 of the verifier's characters,
// 43 characters long, like the verifier.
PkcePair generate_pkce_pair() {
  PkcePair pair;
  pair.verifier = random_text();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(pair.verifier.data()),
                     pair.verifier.size());
  pair.challenge = base64url(digest, sizeof digest);
  return pair;
}

// The query runs from the first '?' to any later '?', and its pieces are split on '&'. The first
// piece whose name matches decides: a bare name with no '=' gives none. Only %2F, %3A, %3D and %26
// are decoded, and '+' becomes a space; other escapes stay as they are. Example:
// "/?state=a%3Db&code=x" with name "state" gives "a=b".
std::optional<std::string> extract_param(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('?'));
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (piece.substr(0, eq) == name) {
      if (eq == std::string_view::npos) return std::nullopt;
      std::string value(piece.substr(eq + 1));
      replace_all(value, "%2F", "/");
      replace_all(value, "%3A", ":");
      replace_all(value, "%3D", "=");
      replace_all(value, "%26", "&");
      std::replace(value.begin(), value.end(), '+', ' ');
      return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query = query.substr(amp + 1);
  }
}

// The target is the second word of the request line. "error=" anywhere in it wins over any code
// and is reported with the error parameter, or "unknown" when that cannot be read.
Result<std::string> parse_code_from_request(std::string_view request_line) {
  const auto words = split_unicode_space(request_line);
  if (words.size() < 2) return fail("Invalid HTTP request");
  const std::string& target = words[1];
  if (target.find("error=") != std::string::npos) {
    return fail(
        "Google sign-in was denied: {}",
        text::outside(text::decode_utf8_lossy(extract_param(target, "error").value_or("unknown"))));
  }
  if (auto code = extract_param(target, "code")) return std::move(*code);
  return fail("No authorization code in callback");
}

// Only a string id_token is needed; every other member of the token reply is ignored.
Result<GoogleTokenResponse> decode_token_response(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return fail("error decoding response body");
  const auto it = parsed->find("id_token");
  if (it == parsed->end() || !it->is_string()) return fail("error decoding response body");
  return GoogleTokenResponse{it->get<std::string>()};
}

std::string success_reply() {
  return response("200 OK", "text/html",
                  page("<h2>Sign-in successful</h2><p>You can close this tab and return to "
                       "Quorl.</p>"));
}

std::string failure_reply(std::string_view reason) {
  // The reason is made valid UTF-8 before it is cut, so the cut lands on a character boundary; an
  // ellipsis shows that it was cut.
  const std::string valid = text::decode_utf8_lossy(reason);
  std::string shown(text::truncate_utf8(valid, 300));
  if (shown.size() < valid.size()) shown += "…";
  // Sent with status 200 so the browser shows the page rather than its own error screen.
  return response("200 OK", "text/html; charset=utf-8",
                  page("<h2>Sign-in failed</h2><p>" + html_escape(shown) +
                       "</p><p>Return to Quorl to try again.</p>"));
}

// Each endpoint comes from its variable when that is set, otherwise from the built-in default.
Settings Settings::from_environment(std::string client_id, std::string client_secret,
                                    OpenBrowser open_browser) {
  Settings s;
  s.client_id = std::move(client_id);
  s.client_secret = std::move(client_secret);
  s.auth_url = env::get("QUORL_GOOGLE_AUTH_URL").value_or(std::string(kDefaultAuthUrl));
  s.token_url = env::get("QUORL_GOOGLE_TOKEN_URL").value_or(std::string(kDefaultTokenUrl));
  s.open_browser = std::move(open_browser);
  return s;
}

// The loopback listener. Its thread serves every connection at once with
// poll(), so that a connection that sends nothing never keeps the real
// redirect waiting, and it ends when the flow does.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Clock = std::chrono::steady_clock;

  // The constructor is private so every Listener is owned by a shared_ptr, which start needs for
  // shared_from_this. Socket errors are returned before any thread exists.
  static Result<std::shared_ptr<Listener>> bind(asio::any_io_executor ex, std::string state,
                                                Limits limits) {
    auto listener =
        std::shared_ptr<Listener>(new Listener(std::move(ex), std::move(state), limits));
    if (auto ok = listener->open(); !ok) return std::unexpected(ok.error());
    return listener;
  }
  int port() const { return port_; }

  // The detached thread holds its own shared_ptr, so the listener lives until run returns even
  // after every caller has dropped it.
  void start() {
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

  // The code of the browser's redirect, or why the flow ended before one.
  asio::awaitable<Result<std::string>> redirect() {
    // An empty receive is reported as a cancelled sign-in.
    auto outcome = co_await code_->receive();
    if (!outcome) co_return fail("Google sign-in was cancelled");
    co_return std::move(*outcome);
  }

  // Ends a flow that still waits for its redirect.
  void cancel(std::string reason) {
    {
      // The first reason wins. The thread acts on it only while still Waiting, so a cancel after
      // the redirect was taken changes nothing.
      std::lock_guard lock(mutex_);
      if (!cancel_) cancel_ = std::move(reason);
    }
    wake();
  }

  // The browser's held connection gets this reply; once per flow.
  void reply(std::string reply) {
    {
      std::lock_guard lock(mutex_);
      // Ignored while an earlier reply is still pending, or once one was taken or the denied path
      // answered the browser itself.
      if (reply_ || replied_) return;
      reply_ = std::move(reply);
    }
    wake();
  }

 private:
  // Waiting: listening for the redirect. Held: the redirect's connection waits for the flow's
  // reply. Replying: the last pages are being written, and the thread ends once no connection is
  // left.
  enum class Phase { Waiting, Held, Replying };
  // Reading: collecting the request head. Writing: sending the reply. Draining: the reply is sent
  // and the connection is shut for writing. Held: the real redirect, which has no deadline.
  enum class Step { Reading, Writing, Draining, Held };
  struct Connection {
    UniqueFd fd;
    Step step = Step::Reading;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    // When a connection in any step other than Held is closed by expire.
    Clock::time_point deadline;
    // The read limit counts from acceptance, not from the first byte.
    Clock::time_point accepted;
  };

  Listener(asio::any_io_executor ex, std::string state, Limits limits)
      : state_(std::move(state)),
        limits_(limits),
        code_(std::make_shared<runtime::OneShot<Result<std::string>>>(std::move(ex))) {}

  // Both descriptors are non-blocking, so the poll loop never stalls on one. Port 0 lets the
  // kernel choose a free loopback port, which getsockname reads back.
  Status open() {
    wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_) return fail(os_error(errno));
    listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listen_fd_) return fail(os_error(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_.get(), 16) != 0) {
      return fail(os_error(errno));
    }
    socklen_t len = sizeof addr;
    if (::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return fail(os_error(errno));
    }
    port_ = ntohs(addr.sin_port);
    return {};
  }

  // Any write leaves the eventfd readable, which ends the thread's poll; its result is ignored,
  // since a counter that is already nonzero wakes it just the same.
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
  }

  void run() {
    // The overall limit bounds only the wait for the redirect; once a redirect is taken, the held
    // connection waits without one.
    const auto overall = Clock::now() + limits_.overall;
    while (true) {
      take_signals();
      const auto now = Clock::now();
      // A flow still Waiting past its limit ends with a time-out, and its connections close when
      // the loop exits.
      if (phase_ == Phase::Waiting && now >= overall) {
        end_waiting(fail("Google sign-in timed out"));
      }
      if (done_) break;
      // After the final reply the thread stays only as long as some connection is still being
      // written or drained.
      if (phase_ == Phase::Replying && connections_.empty()) break;

      // Rebuilt each pass: index 0 is the eventfd, index 1 the listening socket only while
      // Waiting, then one entry per connection in list order.
      std::vector<pollfd> fds;
      fds.push_back({wake_fd_.get(), POLLIN, 0});
      if (phase_ == Phase::Waiting) fds.push_back({listen_fd_.get(), POLLIN, 0});
      const std::size_t first = fds.size();
      auto until = phase_ == Phase::Waiting ? overall : Clock::time_point::max();
      for (const auto& c : connections_) {
        short events = 0;
        if (c.step == Step::Reading || c.step == Step::Draining) events = POLLIN;
        if (c.step == Step::Writing) events = POLLOUT;
        fds.push_back({c.fd.get(), events, 0});
        if (c.step != Step::Held) until = std::min(until, c.deadline);
      }
      int timeout = -1;
      if (until != Clock::time_point::max()) {
        // Rounded up so poll never wakes just before a deadline and spins. Example: 2.3 ms left
        // gives 3; the value is clamped to between 0 and one hour.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60 * 60 * 1000));
      }
      // An interrupted poll just runs the loop again; any other poll error ends the flow.
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        end_waiting(fail("Failed to accept OAuth callback: {}", os_error(errno)));
        break;
      }
      // Connections first: accepting adds to the list the indices refer to.
      for (std::size_t i = first; i < fds.size(); ++i) {
        if (fds[i].revents != 0) serve(connections_[i - first]);
      }
      // Connections that serve closed are dropped only after the loop, so the indices stayed valid
      // during it.
      std::erase_if(connections_, [](const Connection& c) { return !c.fd; });
      // handle may have closed the listening socket and left Waiting during serve, so checking the
      // phase again keeps accept off a closed socket.
      if (phase_ == Phase::Waiting && fds[1].revents != 0) accept_all();
      // Only after what arrived was read: a connection that spoke in time is
      // never taken for a silent one because this thread was late to look.
      expire(Clock::now());
    }
    // Closes any connection still open, including one still held, when the flow ended without a
    // reply.
    connections_.clear();
    listen_fd_.reset();
    // Told last, so that whoever hears the outcome finds the port closed.
    if (outcome_) code_->send(std::move(*outcome_));
  }

  void take_signals() {
    std::uint64_t count = 0;
    // Reads until the non-blocking eventfd is empty, so one pass handles any number of wakes.
    while (::read(wake_fd_.get(), &count, sizeof count) > 0) {
    }
    std::optional<std::string> cancel;
    std::optional<std::string> reply;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock and acted on outside it; a cancel is looked at only while Waiting.
      if (phase_ == Phase::Waiting) cancel = cancel_;
      if (phase_ == Phase::Held && reply_) {
        // A reply is taken only while a connection is Held, and replied_ makes every later reply
        // call a no-op.
        reply = std::move(reply_);
        reply_.reset();
        replied_ = true;
      }
    }
    if (cancel) end_waiting(fail(std::move(*cancel)));
    if (reply) {
      for (auto& c : connections_) {
        // handle has closed every other connection, so this sends the page to the one connection
        // that is held.
        if (c.step == Step::Held) start_reply(c, std::move(*reply));
      }
      phase_ = Phase::Replying;
    }
  }

  // The flow ends before any redirect was taken: nobody will reply.
  void end_waiting(Result<std::string> outcome) {
    // The first reason for ending is the one the flow hears.
    if (!outcome_) outcome_ = std::move(outcome);
    done_ = true;
  }

  void expire(Clock::time_point now) {
    for (auto& c : connections_) {
      // A held connection never expires; it waits for the flow's reply.
      if (c.step != Step::Held && now >= c.deadline) c.fd.reset();
    }
    std::erase_if(connections_, [](const Connection& c) { return !c.fd; });
  }

  // Accepts until the non-blocking socket has no more pending connections. An interrupted or
  // aborted accept is retried, and any other failure ends this round.
  void accept_all() {
    while (true) {
      UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (connections_.size() >= kMaxConnections) {
        // The oldest connection still waiting for a whole request makes
        // room; without one, the new connection closes as it goes.
        const auto oldest =
            std::find_if(connections_.begin(), connections_.end(),
                         [](const Connection& c) { return c.step == Step::Reading; });
        // At the limit and with no connection still reading, continue drops the new descriptor,
        // which closes it.
        if (oldest == connections_.end()) continue;
        connections_.erase(oldest);
      }
      const auto now = Clock::now();
      // A new connection must speak within the shorter of the two limits; serve widens this to the
      // read limit once bytes arrive.
      const auto silence = std::min(limits_.first_byte, limits_.read);
      connections_.push_back(
          Connection{std::move(fd), Step::Reading, {}, {}, 0, now + silence, now});
    }
  }

  // The reply gets its own deadline from now, and writing starts at once rather than on the next
  // poll.
  void start_reply(Connection& c, std::string reply) {
    c.step = Step::Writing;
    c.out = std::move(reply);
    c.sent = 0;
    c.deadline = Clock::now() + limits_.reply;
    write_some(c);
  }

  void write_some(Connection& c) {
    while (c.sent < c.out.size()) {
      // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would end the
      // process.
      const ssize_t n =
          ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A full send buffer leaves the rest for the next POLLOUT; any other error closes the
        // connection.
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.fd.reset();
        return;
      }
      c.sent += static_cast<std::size_t>(n);
    }
    // Shut down for writing and read what the browser still sends, so that
    // closing never resets a connection whose page is on its way.
    ::shutdown(c.fd.get(), SHUT_WR);
    c.step = Step::Draining;
  }

  // Reads until the socket would block. End of stream or an error closes the connection, whatever
  // its step. Bytes arriving while Draining or Held are read and thrown away.
  void serve(Connection& c) {
    if (c.step == Step::Writing) return write_some(c);
    char buffer[4096];
    while (c.fd) {
      const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        c.fd.reset();
        return;
      }
      if (c.step != Step::Reading) continue;
      // It spoke: the rest of its request head has the longer limit.
      if (c.in.empty()) c.deadline = c.accepted + limits_.read;
      c.in.append(buffer, static_cast<std::size_t>(n));
      // The head ends at the first blank line, with CRLF or bare LF endings. npos is the largest
      // value, so min finds whichever comes first. Example: "GET / HTTP/1.1\r\n\r\n" gives 14.
      const auto end = std::min(c.in.find("\r\n\r\n"), c.in.find("\n\n"));
      if (end != std::string::npos && end < kHeadLimit) return handle(c);
      // A head that ends past the limit also lands here, because the buffer is then at least that
      // long.
      if (c.in.size() >= kHeadLimit) {
        return start_reply(
            c, stray_reply("431 Request Header Fields Too Large", "This request is too large."));
      }
    }
  }

  // Only the request's first line is used. Stray requests get a page and the flow goes on waiting.
  // The path must be exactly "/". The state is compared before any code is read, so an answer for
  // another flow never reaches this one.
  void handle(Connection& c) {
    const std::string line = c.in.substr(0, c.in.find('\n'));
    const auto words = split_unicode_space(line);
    if (words.size() < 2) {
      return start_reply(c, stray_reply("400 Bad Request", "This is not a sign-in request."));
    }
    const std::string& target = words[1];
    if (target.substr(0, target.find('?')) != "/") {
      return start_reply(c, stray_reply("404 Not Found", "There is nothing here."));
    }
    const auto state = extract_param(target, "state");
    if (!state || !same_secret(*state, state_)) {
      return start_reply(c, stray_reply("400 Bad Request",
                                        "This sign-in answer is not the one Quorl is waiting "
                                        "for. Start the sign-in again from Quorl."));
    }
    auto code = parse_code_from_request(line);
    // A redirect that carries the matching state and "error=" is a real, denied answer, not a
    // stray one.
    const bool denied = !code && target.find("error=") != std::string::npos;
    if (!code && !denied) {
      return start_reply(c, stray_reply("400 Bad Request", code.error()));
    }
    // The real redirect: the port closes, and so does every other connection.
    listen_fd_.reset();
    for (auto& other : connections_) {
      if (&other != &c) other.fd.reset();
    }
    // Denied: the failure page goes out now and replied_ is set, so the flow's later reply calls
    // are ignored; the flow hears the error.
    if (denied) {
      {
        std::lock_guard lock(mutex_);
        replied_ = true;
      }
      phase_ = Phase::Replying;
      start_reply(c, failure_reply(code.error()));
      code_->send(std::move(code));
      return;
    }
    // The connection stays open with no deadline until the flow replies through SignIn.
    c.step = Step::Held;
    c.in.clear();
    phase_ = Phase::Held;
    code_->send(std::move(code));
  }

  // The state the redirect must echo.
  const std::string state_;
  const Limits limits_;
  // Shared with redirect(): the thread sends the flow's outcome on it once.
  std::shared_ptr<runtime::OneShot<Result<std::string>>> code_;
  UniqueFd listen_fd_;
  UniqueFd wake_fd_;
  int port_ = 0;

  // Guards cancel_, reply_ and replied_, which other threads set and the listener thread takes.
  std::mutex mutex_;
  std::optional<std::string> cancel_;
  std::optional<std::string> reply_;
  bool replied_ = false;

  // The thread's own.
  Phase phase_ = Phase::Waiting;
  bool done_ = false;
  std::optional<Result<std::string>> outcome_;
  std::vector<Connection> connections_;
};

// Owns the Google ID token and the listener whose held connection still waits for a page.
SignIn::SignIn(std::string id_token, std::shared_ptr<Listener> listener)
    : id_token_(std::move(id_token)), listener_(std::move(listener)) {}
SignIn::SignIn(SignIn&&) noexcept = default;
// The connection this object held is answered with the unfinished page before it takes over the
// other's listener.
SignIn& SignIn::operator=(SignIn&& other) noexcept {
  if (this != &other) {
    if (listener_) listener_->reply(failure_reply("The sign-in did not finish."));
    id_token_ = std::move(other.id_token_);
    listener_ = std::move(other.listener_);
  }
  return *this;
}
// A SignIn dropped without succeed or fail still gives the browser a page.
SignIn::~SignIn() {
  if (listener_) listener_->reply(failure_reply("The sign-in did not finish."));
}

// Clearing listener_ first means each SignIn replies at most once; the destructor then finds
// nothing to answer.
void SignIn::succeed() {
  if (auto listener = std::exchange(listener_, nullptr)) listener->reply(success_reply());
}

void SignIn::fail(std::string_view reason) {
  if (auto listener = std::exchange(listener_, nullptr)) listener->reply(failure_reply(reason));
}

namespace {

// The flow that waits for its redirect, if any: a new flow cancels it.
std::mutex current_mutex;
// Weak, so a finished flow is not kept alive by this reference.
std::weak_ptr<Listener> current_flow;

void replace_current(const std::shared_ptr<Listener>& listener) {
  std::lock_guard lock(current_mutex);
  // The earlier flow is ended only if it is still Waiting; one already holding its redirect is not
  // touched.
  if (auto earlier = current_flow.lock()) earlier->cancel("Google sign-in was cancelled");
  current_flow = listener;
}

std::string authorization_url(const Settings& s, const std::string& redirect_uri,
                              const PkcePair& pkce, const std::string& state) {
  std::string encoded = redirect_uri;
  replace_all(encoded, ":", "%3A");
  replace_all(encoded, "/", "%2F");
  return s.auth_url + "?client_id=" + s.client_id + "&redirect_uri=" + encoded +
         "&response_type=code&scope=email%20profile%20openid&access_type=offline&prompt=consent"
         "&code_challenge=" +
         pkce.challenge + "&code_challenge_method=S256&state=" + state;
}

// Trades the code for tokens. The verifier proves this flow made the challenge, and the redirect
// URI must be the one sent in the authorization URL.
asio::awaitable<Result<std::string>> exchange_code(const Settings& s, const std::string& code,
                                                   const PkcePair& pkce,
                                                   const std::string& redirect_uri) {
  http::Request request;
  request.method = "POST";
  request.url = s.token_url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_field("code", code) + "&" + form_field("client_id", s.client_id) + "&" +
                 form_field("client_secret", s.client_secret) + "&" +
                 form_field("code_verifier", pkce.verifier) + "&" +
                 form_field("redirect_uri", redirect_uri) + "&" +
                 form_field("grant_type", "authorization_code");
  request.timeout = s.limits.token_request;
  auto reply = co_await http::fetch(std::move(request));
  if (!reply) co_return fail(std::move(reply.error()));
  // A refused exchange reports the endpoint's reply body, passed through text::outside.
  if (!reply->ok()) {
    co_return fail("Google token exchange failed: {}", text::outside(http::body_text(*reply)));
  }
  auto decoded = decode_token_response(reply->body);
  if (!decoded) co_return fail(std::move(decoded.error()));
  co_return std::move(decoded->id_token);
}

}  // namespace

asio::awaitable<Result<SignIn>> google_sign_in(Settings s) {
  // With no client id configured the flow fails before any socket or browser is used.
  if (s.client_id.empty()) {
    co_return fail(std::string(kNoGoogleClient));
  }
  const PkcePair pkce = generate_pkce_pair();
  const std::string state = random_text();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto bound = Listener::bind(ex, state, s.limits);
  if (!bound) co_return fail(std::move(bound.error()));
  const std::shared_ptr<Listener> listener = std::move(*bound);
  // Any earlier flow is cancelled before this one's thread starts, so at most one loopback flow
  // waits at a time.
  replace_current(listener);
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}", listener->port());
  QLOG_INFO(kTarget, "OAuth callback listening on {}", redirect_uri);
  listener->start();

  const std::string url = authorization_url(s, redirect_uri, pkce, state);
  // Opening the browser may block, so it runs off the executor. If it fails, the listener is
  // cancelled so that its thread ends.
  auto opened = co_await runtime::run_blocking([&] { return s.open_browser(url); });
  if (!opened) {
    listener->cancel("Failed to open browser");
    co_return fail("Failed to open browser: {}", opened.error());
  }

  auto code = co_await listener->redirect();
  // A time-out, cancellation or denial ends the flow here; a denial has already shown its page.
  if (!code) co_return fail(std::move(code.error()));
  QLOG_INFO(kTarget, "Received OAuth authorization code");

  auto id_token = co_await exchange_code(s, *code, pkce, redirect_uri);
  if (!id_token) {
    // The browser's held connection gets the failure page before the flow fails, and no SignIn is
    // made.
    listener->reply(failure_reply(id_token.error()));
    co_return fail(std::move(id_token.error()));
  }
  QLOG_INFO(kTarget, "Google token exchange successful");
  // The listener moves into the SignIn, whose caller decides the browser's final page.
  co_return SignIn(std::move(*id_token), listener);
}

}  // namespace quorl::auth::google_oauth
