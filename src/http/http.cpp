#include "http/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/text.hpp"
#include "core/utf8_stream.hpp"
#include "runtime/runtime.hpp"

namespace quorl::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
  Response response;
  // Headers of the response being read; a redirect or a 1xx answer starts a
  // new block, so only the last block is kept.
  bool headers_done = false;
  bool stopped_by_caller = false;
  const std::function<bool(std::string_view)>* on_text = nullptr;
  const std::function<void(const Response&)>* on_headers = nullptr;
  CURL* easy = nullptr;
  text::Utf8StreamDecoder decoder;
  std::stop_token cancel;
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    t->headers_done = false;
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

void announce_headers(Transfer* t) {
  if (t->headers_done) return;
  t->headers_done = true;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
  if (t->on_headers != nullptr && *t->on_headers) (*t->on_headers)(t->response);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->on_text == nullptr) {
    t->response.body.append(data, n);
    return n;
  }
  announce_headers(t);
  const std::string piece = t->decoder.feed(std::string_view(data, n));
  if (!piece.empty() && !(*t->on_text)(piece)) {
    t->stopped_by_caller = true;
    return 0;  // any short count ends the transfer
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel.stop_requested() ? 1 : 0;
}

Result<Response> run(const Request& request, const std::function<bool(std::string_view)>* on_text,
                     const std::function<void(const Response&)>* on_headers) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("Failed to create HTTP client");
  CURL* e = easy.get();

  Transfer transfer;
  transfer.easy = e;
  transfer.on_text = on_text;
  transfer.on_headers = on_headers;
  transfer.cancel = request.cancel;

  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_file->c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout->count()));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);

  const std::string method = text::ascii_lower(request.method);
  if (method == "get") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "head") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body || method == "post") {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (method != "post") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* list = nullptr;
  bool has_content_type = false;
  bool out_of_memory = false;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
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
  std::unique_ptr<curl_slist, ListDeleter> header_list(list);
  if (out_of_memory) return fail("Failed to create HTTP client");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

  const CURLcode code = curl_easy_perform(e);
  if (transfer.stopped_by_caller) {
    // The caller had what it wanted.
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    return fail("cancelled");
  } else if (code != CURLE_OK) {
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : "";
    if (detail.empty()) return fail("{}", curl_easy_strerror(code));
    return fail("{}: {}", curl_easy_strerror(code), detail);
  }
  announce_headers(&transfer);
  if (on_text != nullptr && !transfer.stopped_by_caller) {
    const std::string rest = transfer.decoder.finish();
    if (!rest.empty()) (*on_text)(rest);
  }
  return std::move(transfer.response);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

Result<Response> perform(const Request& request) {
  return run(request, nullptr, nullptr);
}

Result<Response> perform_streamed(const Request& request,
                                  const std::function<bool(std::string_view text)>& on_text,
                                  const std::function<void(const Response&)>& on_headers) {
  return run(request, &on_text, &on_headers);
}

asio::awaitable<Result<Response>> fetch(Request request) {
  // The request stays in this frame; the job only refers to it.
  const Request& held = request;
  co_return co_await runtime::run_blocking([&held] { return perform(held); });
}

std::string percent_encode(std::string_view text) {
  global_init();
  // curl leaves exactly the unreserved characters of RFC 3986 as they are.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return std::string();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

std::string join(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out(base);
  out.append(path);
  return out;
}

}  // namespace quorl::http
