#include "fake_http/test_tls.hpp"

#include <stdexcept>
#include <vector>

#include "core/proc.hpp"

namespace quorl::test {
namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options options;
  // stderr is captured so that a failure message carries openssl's own error text.
  options.capture_stderr = true;
  options.timeout = std::chrono::seconds(60);
  auto outcome = proc::run(argv, options);
  if (!outcome || !outcome->success()) {
    throw std::runtime_error("openssl failed: " + (outcome ? outcome->err : outcome.error()));
  }
}

}  // namespace

TestCertificates TestCertificates::create() {
  TestCertificates certs;
  // The shared pointer lets copies of the certificates share one directory.
  certs.dir = std::make_shared<TempDir>();
  const auto file = [&](const char* name) { return (certs.dir->path() / name).string(); };
  certs.ca_cert = file("ca.pem");
  certs.server_cert = file("server.pem");
  certs.server_key = file("server.key");
  const std::string ca_key = file("ca.key");
  const std::string request = file("server.csr");
  const std::string extensions = file("server.ext");
  write_file(extensions,
             "basicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  // -nodes leaves the keys unencrypted, so they load without a passphrase.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", ca_key, "-out", certs.ca_cert, "-days", "2", "-subj", "/CN=Quorl Test CA"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           certs.server_key, "-out", request, "-subj", "/CN=localhost"});
  // -CAcreateserial writes a serial file next to the CA, so no serial file has to exist
  // beforehand.
  openssl({"x509", "-req", "-in", request, "-CA", certs.ca_cert, "-CAkey", ca_key,
           "-CAcreateserial", "-out", certs.server_cert, "-days", "2", "-extfile", extensions});
  return certs;
}

}  // namespace quorl::test
