#pragma once
// A throw-away certificate authority for tests of TLS peers: a CA and a
// server certificate for "localhost" and 127.0.0.1 signed by it, made with
// the openssl program in a temporary directory.
#include <memory>
#include <string>

#include "test_support.hpp"

namespace quorl::test {

struct TestCertificates {
  std::shared_ptr<TempDir> dir;
  std::string ca_cert;      // PEM file of the CA
  std::string server_cert;  // PEM file of the server certificate
  std::string server_key;   // PEM file of its private key

  // Throws when openssl fails.
  static TestCertificates create();
};

}  // namespace quorl::test
