#include "http/http.hpp"
#include "core/c_ptr.hpp"
#include "http/curl_lib.hpp"
#include "http/origin.hpp"

#include <iconv.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "core/env.hpp"
#include "core/text.hpp"
#include "core/utf8_stream.hpp"
#include "runtime/runtime.hpp"

namespace quorl::http {
namespace {

struct Transfer {
  Response response;
  // Headers of the response being read; a redirect or a 1xx answer starts a
  // new block, so only the last block is kept.
  bool headers_done = false;
  bool stopped_by_caller = false;
  bool follow_redirects = false;
  const std::function<bool(std::string_view)>* on_text = nullptr;
  // Pieces of the body as they arrive go through the decoder unless raw.
  bool raw = false;
  const std::function<void(const Response&)>* on_headers = nullptr;
  CURL* easy = nullptr;
  const lib::Curl* curl = nullptr;
  text::Utf8StreamDecoder decoder;
  // What the body may hold at most, and what has arrived of it.
  std::optional<std::size_t> max_body;
  std::size_t body_bytes = 0;
  std::size_t header_bytes = 0;
  // Why the transfer was ended here: a limit passed.
  std::optional<std::string> refused;
};

// Every header block of a reply together; no server needs more.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

std::string too_long(std::size_t limit) {
  return fmt::format("the reply is longer than the {} bytes this request takes", limit);
}

void announce_headers(Transfer* t) {
  if (t->headers_done) return;
  t->headers_done = true;
  if (t->response.status == 0)
    t->curl->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
  if (t->on_headers != nullptr && *t->on_headers) (*t->on_headers)(t->response);
}

// "HTTP/1.1 404 Not Found" -> 404 (0 when there is no number).
long status_of_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    status = status * 10 + (line[i] - '0');
    if (status > 999) return 0;
  }
  return status;
}

// The block that ends here is followed by another one: an interim answer,
// or a redirect that curl goes on to follow.
bool another_block_follows(const Transfer& t) {
  const long s = t.response.status;
  if (s >= 100 && s <= 199) return true;
  const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
  return t.follow_redirects && redirect && t.response.header("location").has_value();
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->header_bytes += n;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->refused = fmt::format("the reply's headers are longer than {} bytes", kMaxHeaderBytes);
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    t->response.status = status_of_line(line);
    t->headers_done = false;
    return n;
  }
  if (line.empty()) {
    // The end of a block (or of the trailers after a chunked body).
    if (!another_block_follows(*t)) announce_headers(t);
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && !t->headers_done) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->body_bytes += n;
  if (t->max_body && t->body_bytes > *t->max_body) {
    t->refused = too_long(*t->max_body);
    return 0;
  }
  if (t->on_text == nullptr) {
    t->response.body.append(data, n);
    return n;
  }
  announce_headers(t);
  const std::string piece =
      t->raw ? std::string(data, n) : t->decoder.feed(std::string_view(data, n));
  if (!piece.empty() && !(*t->on_text)(piece)) {
    t->stopped_by_caller = true;
    return 0;  // any short count ends the transfer
  }
  return n;
}

struct Outcome {
  CURLcode code = CURLE_OK;
  bool cancelled = false;
};

// Runs the transfer until it ends, the caller's cancel comes or the
// program stops; either stop wakes the wait at once, however long the
// server keeps silent.
Outcome perform_cancellable(const lib::Curl& curl, CURL* easy, const std::stop_token& cancel) {
  CPtr<CURLM, lib::multi_cleanup> multi(curl.multi_init());
  if (!multi || curl.multi_add_handle(multi.get(), easy) != CURLM_OK) {
    return {CURLE_OUT_OF_MEMORY, false};
  }
  std::atomic<bool> stopped{false};
  const auto wake = [&stopped, &curl, m = multi.get()] {
    stopped.store(true);
    curl.multi_wakeup(m);
  };
  Outcome outcome{CURLE_OK, false};
  bool done = false;
  {
    // Both callbacks end before the multi handle goes.
    std::stop_callback on_cancel(cancel, wake);
    std::stop_callback on_program_stop(runtime::program_stop(), wake);
    while (!stopped.load()) {
      int running = 0;
      if (curl.multi_perform(multi.get(), &running) != CURLM_OK) {
        outcome.code = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (running == 0) {
        done = true;
        break;
      }
      // curl wakes earlier for its own time limits.
      if (curl.multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        outcome.code = CURLE_OUT_OF_MEMORY;
        break;
      }
    }
    outcome.cancelled = !done && stopped.load();
  }
  if (done) {
    int left = 0;
    while (CURLMsg* message = curl.multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) outcome.code = message->data.result;
    }
  }
  curl.multi_remove_handle(multi.get(), easy);
  return outcome;
}

bool has_web_scheme(std::string_view url) {
  const std::string head = text::ascii_lower(url.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

// A line break in a name or value would end the header there and start
// another one of the sender's choosing; a NUL would cut it short.
Status check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos) {
      return fail("a header's name is empty or holds a colon, a line break or a NUL byte");
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("the value of the header {} holds a line break or a NUL byte", name);
    }
  }
  return {};
}

// The outcome of one transfer: no reply (an error), or a reply with perhaps
// a failure while its body was read.
Result<Reply> run(const Request& request, const std::function<bool(std::string_view)>* on_text,
                  const std::function<void(const Response&)>* on_headers, bool raw = false) {
  // curl would take "example.com/x" for an http address; only addresses
  // that say which scheme they mean are used.
  if (!has_web_scheme(request.url)) {
    return fail("Unsupported protocol: the address does not begin with http:// or https://");
  }
  if (auto headers = check_headers(request.headers); !headers) return fail(headers.error());
  const auto library = lib::open();
  if (!library) return fail("{}: {}", kClientError, library.error());
  const lib::Curl& curl = **library;
  CPtr<CURL, lib::easy_cleanup> easy(curl.easy_init());
  if (!easy) return fail("{}", kClientError);
  CURL* e = easy.get();

  Transfer transfer;
  transfer.easy = e;
  transfer.curl = &curl;
  transfer.on_text = on_text;
  transfer.raw = raw;
  transfer.on_headers = on_headers;
  transfer.max_body = request.max_body;
  transfer.follow_redirects = request.follow_redirects;

  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  // A bearer token or a password must not cross a network in clear text.
  const std::string url = over_tls(request.url);
  curl.easy_setopt(e, CURLOPT_URL, url.c_str());
  const char* protocols = request.https_only ? "https" : "http,https";
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl.easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::optional<std::string> ca_file =
      request.ca_file ? request.ca_file : env::get("SSL_CERT_FILE");
  if (ca_file && !ca_file->empty()) curl.easy_setopt(e, CURLOPT_CAINFO, ca_file->c_str());
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A name that takes long to resolve does not hold the end of a request:
  // its resolver thread finishes on its own.
  curl.easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout) {
    curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout->count()));
  }
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  if (request.max_body) {
    // An announced length above the limit is refused before the body comes.
    curl.easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body));
  }

  const std::string method = text::ascii_lower(request.method);
  if (method == "get") {
    curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "head") {
    curl.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body || method == "post") {
    const std::string& body = request.body ? *request.body : std::string();
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl.easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (method != "post") curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* list = nullptr;
  bool has_content_type = false;
  bool out_of_memory = false;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl.slist_append(list, line.c_str());
    if (grown == nullptr) {
      out_of_memory = true;
    } else {
      list = grown;
    }
  };
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || text::ascii_iequals(name, "content-type");
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // curl would otherwise label every body as a form.
  if ((request.body || method == "post") && !has_content_type) add_header("Content-Type:");
  // No "Expect: 100-continue" round trip for larger bodies.
  add_header("Expect:");
  CPtr<curl_slist, lib::slist_free_all> header_list(list);
  if (out_of_memory) return fail("{}", kClientError);
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

  const Outcome outcome = perform_cancellable(curl, e, request.cancel);
  const CURLcode code = outcome.code;
  std::optional<std::string> error;
  if (transfer.stopped_by_caller) {
    // The caller had what it wanted.
  } else if (outcome.cancelled) {
    error = "cancelled";
  } else if (transfer.refused) {
    error = std::move(transfer.refused);
  } else if (code == CURLE_FILESIZE_EXCEEDED && request.max_body) {
    error = too_long(*request.max_body);
  } else if (code != CURLE_OK) {
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : "";
    error = detail.empty() ? std::string(curl.easy_strerror(code))
                           : fmt::format("{}: {}", curl.easy_strerror(code), detail);
  }
  if (error && !transfer.headers_done) return fail(std::move(*error));
  announce_headers(&transfer);
  if (on_text != nullptr && !raw && !transfer.stopped_by_caller && !error) {
    const std::string rest = transfer.decoder.finish();
    if (!rest.empty()) (*on_text)(rest);
  }
  return Reply{std::move(transfer.response), std::move(error)};
}

// A failure while reading the body fails the whole call.
Result<Response> whole(Result<Reply> reply) {
  if (!reply) return fail(std::move(reply.error()));
  if (reply->body_error) return fail(std::move(*reply->body_error));
  return std::move(reply->response);
}

struct IconvCloser {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};

// The charset parameter of a Content-Type value, lower-cased ("" if none).
std::string charset_of(std::string_view content_type) {
  const std::string lower = text::ascii_lower(content_type);
  std::size_t at = 0;
  while ((at = lower.find("charset", at)) != std::string::npos) {
    const bool starts_parameter = at > 0 && (lower[at - 1] == ';' || lower[at - 1] == ' ');
    std::size_t i = at + 7;
    while (i < lower.size() && lower[i] == ' ') ++i;
    if (!starts_parameter || i >= lower.size() || lower[i] != '=') {
      at = i;
      continue;
    }
    ++i;
    while (i < lower.size() && lower[i] == ' ') ++i;
    const bool quoted = i < lower.size() && lower[i] == '"';
    if (quoted) ++i;
    const std::size_t end = lower.find_first_of(quoted ? "\"" : "; ", i);
    return lower.substr(i, end == std::string::npos ? std::string::npos : end - i);
  }
  return {};
}

// Converts with iconv; undecodable bytes become U+FFFD. None when the
// character set is not known.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser> holder(cd);
  std::string out;
  std::array<char, 4096> buffer{};
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (true) {
    char* to = buffer.data();
    std::size_t to_left = buffer.size();
    const std::size_t done = iconv(cd, in_left > 0 ? &in : nullptr, &in_left, &to, &to_left);
    out.append(buffer.data(), buffer.size() - to_left);
    if (done != static_cast<std::size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    if (errno == E2BIG) continue;
    // EILSEQ or a cut-off sequence at the end: one byte is lost.
    out.append("\xEF\xBF\xBD");
    ++in;
    --in_left;
    if (in_left == 0) break;
  }
  return out;
}

constexpr std::pair<long, const char*> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

Result<Response> perform(const Request& request) {
  return whole(run(request, nullptr, nullptr));
}

Result<Reply> exchange(const Request& request) {
  return run(request, nullptr, nullptr);
}

Result<Response> perform_streamed(const Request& request,
                                  const std::function<bool(std::string_view text)>& on_text,
                                  const std::function<void(const Response&)>& on_headers) {
  return whole(run(request, &on_text, &on_headers));
}

Result<Response> perform_bytes(const Request& request,
                               const std::function<bool(std::string_view bytes)>& on_bytes,
                               const std::function<void(const Response&)>& on_headers) {
  return whole(run(request, &on_bytes, &on_headers, true));
}

asio::awaitable<Result<Response>> fetch(Request request) {
  // The request stays in this frame; the job only refers to it.
  const Request& held = request;
  co_return co_await runtime::run_network([&held] { return perform(held); });
}

asio::awaitable<Result<Reply>> fetch_reply(Request request) {
  const Request& held = request;
  co_return co_await runtime::run_network([&held] { return exchange(held); });
}

std::string status_text(long status) {
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

std::string body_text(const Response& response) {
  const std::string charset = charset_of(response.header("content-type").value_or(""));
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    if (auto converted = convert_to_utf8(response.body, charset)) return std::move(*converted);
  }
  return text::decode_utf8_lossy(response.body);
}

std::string percent_encode(std::string_view text) {
  // Every byte but the unreserved characters of RFC 3986, as upper-case
  // escapes: what curl_easy_escape gives, without opening libcurl for it.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

std::string join(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out(base);
  out.append(path);
  return out;
}

}  // namespace quorl::http
