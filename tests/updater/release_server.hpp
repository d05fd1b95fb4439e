#pragma once
// The update source for the updater's tests: an HTTPS server on 127.0.0.1
// with the tests' own certificate authority, serving the manifest at
// "/latest.json" and packages under "/packages/". A package can be cut
// short (its full length announced, half of it sent, the connection closed)
// or held back until the test lets it go.
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "fake_http/test_tls.hpp"

namespace quorl::test {

class ReleaseServer {
 public:
  ReleaseServer();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // "https://localhost:<port>"
  std::string url() const;
  const std::string& ca_file() const { return certs_.ca_cert; }

  void set_manifest(std::string text);
  // The manifest of one release whose Linux package is `package`, with the
  // gateway client package that `set_gateway` named, if any.
  std::string manifest(const std::string& version, const std::string& url,
                       const std::string& signature_base64) const;
  // The release's gateway client library: the package's bytes, served at
  // "/gateway/<name>" (not held, and counted apart), and the signature made
  // for a version.
  void set_gateway(const std::string& name, std::string bytes,
                   std::function<std::string(const std::string& version)> signature_for);
  int gateway_requests() const;
  // Serves the bytes at "/packages/<name>"; the address to put in a manifest.
  std::string add_package(const std::string& name, std::string bytes, bool truncated = false);

  // While held, package requests wait; `release` lets them go on.
  void hold();
  void release();
  // Waits until this many package requests have arrived.
  bool wait_for_package_requests(int count);
  int package_requests() const;
  int manifest_requests() const;

 private:
  struct Package {
    std::string bytes;
    bool truncated = false;
  };
  TestCertificates certs_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string manifest_;
  std::map<std::string, Package> packages_;
  bool held_ = false;
  int package_requests_ = 0;
  int gateway_requests_ = 0;
  std::string gateway_name_;
  std::string gateway_bytes_;
  std::function<std::string(const std::string&)> gateway_signature_;
  int manifest_requests_ = 0;
};

}  // namespace quorl::test
