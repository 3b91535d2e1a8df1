// A self-signed certificate made on the spot, for test servers that speak
// TLS: valid for 127.0.0.1 and localhost for one day. Clients trust it
// through their tests-only option (httpclient::Options::test_ca_pem and the
// like); nothing is written to disk.
#pragma once

#include <string>

namespace vornami::testutil {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};

// A fresh P-256 key and certificate; aborts the test binary when OpenSSL
// fails (nothing a test could do about it).
TestCertificate MakeTestCertificate();

}  // namespace vornami::testutil
