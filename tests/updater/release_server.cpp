/*
 * Runs an HTTPS test server on a loopback port in its own thread, answering three routes from
 * state that the test thread sets under one mutex. The manifest route serves the text stored by
 * set_manifest, or 404 while it is empty. The package route counts each request, can park it while
 * hold is in effect, and serves stored bytes whole or only half. The gateway route serves one
 * named library. Package requests, release and wait_for_package_requests share one condition
 * variable, so a test can see a request arrive before letting it go.
 */
#include "release_server.hpp"

#include <chrono>

#include "core/json.hpp"
#include "fake_http/fake_http.hpp"

namespace quorl::test {

ReleaseServer::ReleaseServer()
    : certs_(TestCertificates::create()),
      server_(certs_.server_cert.c_str(), certs_.server_key.c_str()) {
  // Counted even when the answer is 404, so a test can see that a round asked at all.
  server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ++manifest_requests_;
    if (manifest_.empty()) {
      res.status = 404;
      return;
    }
    res.set_content(manifest_, "application/json");
  });
  server_.Get(R"(/packages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    ++package_requests_;
    // Wakes wait_for_package_requests before parking; the wait drops the mutex, so hold, release
    // and the other routes still run while this request waits.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    const auto it = packages_.find(req.matches[1]);
    if (it == packages_.end()) {
      res.status = 404;
      return;
    }
    // Copied so the bytes can be sent after the mutex is released, while add_package may change
    // the map.
    const Package package = it->second;
    lock.unlock();
    if (!package.truncated) {
      res.set_content(package.bytes, "application/gzip");
      return;
    }
    // The whole length is announced, half of it is sent, and the provider's
    // refusal then closes the connection.
    const auto bytes = std::make_shared<std::string>(package.bytes);
    // Example: for 1000 bytes the announced length is 1000; the call at offset 0 writes bytes 0 to
    // 499, and the next call, at offset 500, returns false.
    res.set_content_provider(bytes->size(), "application/gzip",
                             [bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::size_t half = bytes->size() / 2;
                               if (offset >= half) return false;
                               sink.write(bytes->data() + offset, half - offset);
                               return true;
                             });
  });
  server_.Get(R"(/gateway/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ++gateway_requests_;
    // Only the name stored by set_gateway is served; before set_gateway the stored name is empty
    // and never equals a captured name, so every request gets 404.
    if (req.matches[1] != gateway_name_) {
      res.status = 404;
      return;
    }
    res.set_content(gateway_bytes_, "application/gzip");
  });
  // Bound before the thread starts, so port_ and url() are usable as soon as the constructor
  // returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  wait_until_running(server_);
}

ReleaseServer::~ReleaseServer() {
  // Lets any request parked by hold go on before the server is stopped and its thread joined.
  release();
  server_.stop();
  thread_.join();
}

std::string ReleaseServer::url() const {
  return "https://localhost:" + std::to_string(port_);
}

void ReleaseServer::set_manifest(std::string text) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(text);
}

std::string ReleaseServer::manifest(const std::string& version, const std::string& url,
                                    const std::string& signature_base64) const {
  json::Ordered m = json::Ordered::object();
  m["version"] = version;
  m["notes"] = "Faster typing";
  m["pub_date"] = "2025-01-31T12:00:00Z";
  m["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", signature_base64}};
  m["platforms"]["linux-aarch64"] = {{"url", url + ".arm"}, {"signature", signature_base64}};
  std::function<std::string(const std::string&)> signature_for;
  std::string name;
  {
    std::lock_guard lock(mutex_);
    signature_for = gateway_signature_;
    name = gateway_name_;
  }
  // The gateway entry goes only under linux-x86_64, and only once set_gateway has given a signer;
  // the signer runs outside the lock.
  if (signature_for) {
    m["platforms"]["linux-x86_64"]["gateway"] = {{"url", this->url() + "/gateway/" + name},
                                                 {"signature", signature_for(version)}};
  }
  return json::dump(m);
}

void ReleaseServer::set_gateway(const std::string& name, std::string bytes,
                                std::function<std::string(const std::string&)> signature_for) {
  std::lock_guard lock(mutex_);
  gateway_name_ = name;
  gateway_bytes_ = std::move(bytes);
  gateway_signature_ = std::move(signature_for);
}

int ReleaseServer::gateway_requests() const {
  std::lock_guard lock(mutex_);
  return gateway_requests_;
}

std::string ReleaseServer::add_package(const std::string& name, std::string bytes, bool truncated) {
  std::lock_guard lock(mutex_);
  // Adding a name again replaces its bytes and its truncation flag.
  packages_[name] = {std::move(bytes), truncated};
  return url() + "/packages/" + name;
}

void ReleaseServer::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void ReleaseServer::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  changed_.notify_all();
}

bool ReleaseServer::wait_for_package_requests(int count) {
  std::unique_lock lock(mutex_);
  // Returns false if the count is not reached within 60 seconds.
  return changed_.wait_for(lock, std::chrono::seconds(60),
                           [&] { return package_requests_ >= count; });
}

int ReleaseServer::package_requests() const {
  std::lock_guard lock(mutex_);
  return package_requests_;
}

int ReleaseServer::manifest_requests() const {
  std::lock_guard lock(mutex_);
  return manifest_requests_;
}

}  // namespace quorl::test
