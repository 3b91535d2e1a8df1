// A self-signed certificate made on the spot, for test servers that speak
// TLS: valid for 127.0.0.1 and localhost for one day. Clients trust it
// through their tests-only option (httpclient::Options::test_ca_pem and the
// like); nothing is written to disk.
#pragma once

#include <string>

#include <openssl/types.h>

namespace vornami::testutil {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};

// A fresh P-256 key and certificate; aborts the test binary when OpenSSL
// fails (nothing a test could do about it).
TestCertificate MakeTestCertificate();

// A fresh certificate and key as the OpenSSL objects a TLS server takes
// (httplib::SSLServer); owns them.
struct TestServerIdentity {
  TestCertificate pem = MakeTestCertificate();
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  TestServerIdentity();
  ~TestServerIdentity();
  TestServerIdentity(const TestServerIdentity&) = delete;
  TestServerIdentity& operator=(const TestServerIdentity&) = delete;
};

}  // namespace vornami::testutil
